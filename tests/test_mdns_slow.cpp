// A search on a network without scanners ends by itself about 61 seconds
// after the listen began, with the found list as it was and the status
// line "Idle". Slow: labelled "slow", so that it can be run alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "discovery/mdns.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

TEST(MdnsSlow, ASearchWithoutRespondersEndsAfterSixtyOneSeconds) {
  std::string why;
  if (netns_private(&why) == 0) GTEST_SKIP() << why;
  test_ui_start();
  platform_signals_init();
  ASSERT_EQ(reqwin_open(), 1);
  ui_listview_detach(ipobjects[ipobj_found_list]);
  add_scannersearch_to_listbrowser("127.0.0.77");  // typed earlier
  ui_listview_attach(ipobjects[ipobj_found_list], listbrowser_searchscanner);

  // Heard on the group: the program's own query and nothing else.
  int watcher = mdns_watcher_open();
  ASSERT_GE(watcher, 0);
  int64_t begin = getSysTime();
  reqwin_search();
  int64_t elapsed_us = getSysTime() - begin;
  std::vector<MdnsHeard> heard;
  int saw_query = mdns_watcher_drain(watcher, &heard);

  printf("the search lasted %.2f s\n", static_cast<double>(elapsed_us) / 1e6);
  EXPECT_EQ(saw_query, 1);
  EXPECT_GE(elapsed_us, 61 * 1000000LL) << "the listen ends once more than 60 whole seconds have passed";
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{"127.0.0.77"});
  EXPECT_STREQ(ui_get_text(objects[obj_status]), "Idle");
  reqwin_close();
}

}  // namespace
