// The page view's JPEG thumbnails (ui/thumbs.h) of real page files: a page
// made nearly all of comment segments, as large as a page gets, costs its
// picture's memory and not its file's; a damaged file says why.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <QImage>
#include <QString>

#include "tests/support/jpeg_encode.h"
#include "tests/support/peak_memory.h"
#include "ui/thumbs.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kPaddedBytes = 256LL << 20;  // the largest page given a thumbnail
constexpr size_t kComBody = 65533;               // a comment segment's most data bytes

// Sets the peak to the memory in use now, where the kernel allows it, so
// that what follows is measured from here.
void reset_peak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  fputs("5", f);
  fclose(f);
}

class Thumbs : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = base + "/quillet-thumbs.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const char* name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  // `jpeg` with comment segments after its start marker, exactly
  // `total` bytes in all; written a segment at a time, so that the file
  // is never in this process's memory.
  std::string write_padded(const char* name, const std::string& jpeg, long long total) {
    std::string path = (dir_ / name).string();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    fwrite(jpeg.data(), 1, 2, f);
    std::string body(kComBody, 'p');
    long long left = total - static_cast<long long>(jpeg.size());
    while (left > 0) {
      long long piece = left < static_cast<long long>(kComBody + 4) ? left : kComBody + 4;
      if (left - piece > 0 && left - piece < 4) piece -= 4;  // the last segment needs its own 4 bytes
      size_t length = static_cast<size_t>(piece) - 2;         // the length field counts itself
      unsigned char marker[4] = {0xFF, 0xFE, static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length & 0xFF)};
      fwrite(marker, 1, 4, f);
      fwrite(body.data(), 1, static_cast<size_t>(piece) - 4, f);
      left -= piece;
    }
    fwrite(jpeg.data() + 2, 1, jpeg.size() - 2, f);
    fclose(f);
    return path;
  }

  fs::path dir_;
};

TEST_F(Thumbs, AHugePageOfCommentsIsDecodedWithoutHoldingItsFile) {
  std::string page = jpeg_encode_page(2480, 3508, 7, 8);
  QString why;
  QImage plain = thumb_jpeg(write("plain.jpg", page).c_str(), kThumbSide, &why);
  ASSERT_FALSE(plain.isNull()) << why.toStdString();
  EXPECT_EQ(plain.height(), kThumbSide);
  std::string padded = write_padded("padded.jpg", page, kPaddedBytes);
  ASSERT_EQ(fs::file_size(padded), static_cast<uintmax_t>(kPaddedBytes));

  reset_peak();
  long before = vm_hwm_kib();
  QImage picture = thumb_jpeg(padded.c_str(), kThumbSide, &why);
  long grown_kib = vm_hwm_kib() - before;
  ASSERT_FALSE(picture.isNull()) << why.toStdString();
  EXPECT_EQ(picture, plain);
  // The file is read in small blocks and its comments are passed over: the
  // peak memory grows by a small part of the file's size (the sanitizer
  // build's bookkeeping included).
  EXPECT_LT(grown_kib, kPaddedBytes / 1024 / 16) << "peak memory grew by " << grown_kib << " KiB";
  printf("    a %lld MiB page: peak memory grew by %ld KiB\n", kPaddedBytes >> 20, grown_kib);
}

TEST_F(Thumbs, ADamagedPageSaysWhyItHasNoPicture) {
  std::string page = jpeg_encode_page(400, 300, 3, 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;  // after the file's path for "Cannot read"
  } cases[] = {
      {"cut.jpg", page.substr(0, page.size() / 2), "No JPEG preview: Premature end of JPEG file"},
      {"start.jpg", page.substr(0, 2), "No JPEG preview: Premature end of JPEG file"},
      {"text.jpg", "hello, not a picture", "No JPEG preview: Not a JPEG file: starts with 0x68 0x65"},
      {"empty.jpg", "", "Cannot read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.name, c.bytes);
    QString why;
    EXPECT_TRUE(thumb_jpeg(path.c_str(), kThumbSide, &why).isNull());
    std::string expected = c.why;
    if (expected == "Cannot read ") expected += path;
    EXPECT_EQ(why.toStdString(), expected);
  }
}

}  // namespace
