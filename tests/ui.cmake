# The window's own pictures: the page view's thumbnails of real page files.
quillet_gtest(test_thumbs SOURCES test_thumbs.cpp LIBS ${QUILLET_CORE_LIBS} LABELS ui)
