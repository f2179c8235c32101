// The element reader over real files: status and capabilities documents in
// the structure that scanners send, and the edge cases of tag matching.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "escl/xml.h"

namespace {

std::string fixture(const char* name) { return std::string(QUILLET_TEST_DATA) + "/escl/" + name; }

// An open fixture file and its size.
struct OpenFile {
  FILE* file = nullptr;
  int32_t size = 0;
  explicit OpenFile(const char* name) {
    file = fopen(fixture(name).c_str(), "rb");
    if (file == nullptr) return;
    fseek(file, 0, SEEK_END);
    size = static_cast<int32_t>(ftell(file));
  }
  ~OpenFile() {
    if (file != nullptr) fclose(file);
  }
};

struct ReadCase {
  const char* file;
  const char* start_tag;
  const char* end_tag;
  const char* expected;  // nullptr: no value
};

const ReadCase kReadCases[] = {
    {"status_idle.xml", "<pwg:State>", "</pwg:State>", "Idle"},
    {"status_processing.xml", "<pwg:State>", "</pwg:State>", "Processing"},
    // The job's own state element has another name and is not mistaken for it.
    {"status_processing.xml", "<pwg:JobState>", "</pwg:JobState>", "Processing"},
    {"status_empty_state.xml", "<pwg:State>", "</pwg:State>", nullptr},
    {"status_other_prefix.xml", "<pwg:State>", "</pwg:State>", nullptr},
    {"status_space_in_tag.xml", "<pwg:State>", "</pwg:State>", nullptr},
    // Without the start tag the value runs from the file's first byte.
    {"status_end_tag_only.xml", "<pwg:State>", "</pwg:State>", "Idle"},
    // ... and, like every value, is cut to its first 63 bytes.
    {"status_end_tag_only_long.xml", "<pwg:State>", "</pwg:State>",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerStatus>Stop"},
    {"status_idle.xml", "<pwg:Missing>", "</pwg:Missing>", nullptr},
    {"capabilities.xml", "<pwg:Version>", "</pwg:Version>", "2.63"},
    {"capabilities.xml", "<pwg:MakeAndModel>", "</pwg:MakeAndModel>", "Quillet Flatbed 2400"},
    {"capabilities_model_first.xml", "<pwg:Version>", "</pwg:Version>", "2.1"},
    {"capabilities_model_first.xml", "<pwg:MakeAndModel>", "</pwg:MakeAndModel>",
     "Quillet Sheetfeed 10"},
    {"status_value_63.xml", "<pwg:State>", "</pwg:State>",
     "Sixty-three bytes of scanner state text, counted to the byte..!"},
    {"status_value_100.xml", "<pwg:State>", "</pwg:State>",
     "A state value that is far longer than the element reader's buff"},
    {"empty.xml", "<pwg:State>", "</pwg:State>", nullptr},
    // Letter case counts in tags.
    {"status_idle.xml", "<PWG:STATE>", "</PWG:STATE>", nullptr},
    // A value holding further elements comes back with them.
    {"status_processing.xml", "<pwg:JobStateReasons>", "</pwg:JobStateReasons>",
     "<pwg:JobStateReason>JobScanning</pwg:JobStateReason>"},
};

class XmlRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(XmlRead, GivesTheFirstElementsTextAsTheFileHoldsIt) {
  const ReadCase& c = GetParam();
  OpenFile f(c.file);
  ASSERT_NE(f.file, nullptr) << c.file;
  const char* value = xml_read(f.file, f.size, c.start_tag, c.end_tag);
  if (c.expected == nullptr) {
    EXPECT_EQ(value, nullptr) << c.file << " " << c.start_tag << " gave \"" << (value ? value : "")
                              << "\"";
  } else {
    ASSERT_NE(value, nullptr) << c.file << " " << c.start_tag;
    EXPECT_STREQ(value, c.expected) << c.file;
    EXPECT_EQ(value, state);  // the value lives in the reader's own buffer
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XmlRead, ::testing::ValuesIn(kReadCases));

// Two reads on one open file each search from the file's beginning, in
// whatever order the elements stand.
TEST(XmlReadSequence, FindsBothValuesOnOneOpenFileInEitherOrder) {
  for (const char* name : {"capabilities.xml", "capabilities_model_first.xml"}) {
    OpenFile f(name);
    ASSERT_NE(f.file, nullptr);
    const char* model = xml_read(f.file, f.size, "<pwg:MakeAndModel>", "</pwg:MakeAndModel>");
    ASSERT_NE(model, nullptr) << name;
    std::string model_copy = model;
    const char* version = xml_read(f.file, f.size, "<pwg:Version>", "</pwg:Version>");
    ASSERT_NE(version, nullptr) << name;
    std::string version_copy = version;
    const char* again = xml_read(f.file, f.size, "<pwg:MakeAndModel>", "</pwg:MakeAndModel>");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(model_copy, again) << name;
    EXPECT_FALSE(version_copy.empty());
  }
}

// Offsets from `size` on are not searched, even where the file goes on.
TEST(XmlReadSequence, SearchesOnlyTheGivenSize) {
  OpenFile f("status_idle.xml");
  ASSERT_NE(f.file, nullptr);
  const char* full = xml_read(f.file, f.size, "<pwg:State>", "</pwg:State>");
  ASSERT_NE(full, nullptr);
  // A size that ends where the end tag begins leaves the end tag unseen.
  std::string text(static_cast<size_t>(f.size), '\0');
  fseek(f.file, 0, SEEK_SET);
  ASSERT_EQ(fread(text.data(), 1, text.size(), f.file), text.size());
  int32_t cut = static_cast<int32_t>(text.find("</pwg:State>"));
  EXPECT_EQ(xml_read(f.file, cut, "<pwg:State>", "</pwg:State>"), nullptr);
}

// Every call clears the buffer first, so a missing value never shows an
// earlier one.
TEST(XmlReadSequence, AMissingValueLeavesNoTraceOfTheLastOne) {
  OpenFile f("status_idle.xml");
  ASSERT_NE(f.file, nullptr);
  ASSERT_NE(xml_read(f.file, f.size, "<pwg:State>", "</pwg:State>"), nullptr);
  EXPECT_EQ(xml_read(f.file, f.size, "<pwg:Missing>", "</pwg:Missing>"), nullptr);
  for (char c : state) EXPECT_EQ(c, '\0');
}

}  // namespace
