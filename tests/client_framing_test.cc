// SPDX-License-Identifier: MIT
// Lengths on the wire: nothing is announced that does not fit its field, and nothing is sent
// beyond what a request can carry.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "harness.h"

namespace zfa::test {
namespace {

constexpr size_t kOverFourGiB = (size_t{1} << 32) + 100;

// 4 GiB + 100 bytes of zeros that cost no memory until touched, with a whole REQ_MKDIR request
// planted at offset 100: where a length cut to 32 bits makes the helper look for its next request.
class HugeData {
 public:
  explicit HugeData(const std::string& planted_dir) {
    void* p = mmap(nullptr, kOverFourGiB, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    const std::string planted = Request(REQ_MKDIR).u16(0755).field(planted_dir).bytes();
    std::memcpy(base_ + 100, planted.data(), planted.size());
  }
  ~HugeData() { munmap(base_, kOverFourGiB); }
  HugeData(const HugeData&) = delete;
  HugeData& operator=(const HugeData&) = delete;
  std::string_view view() const { return {base_, kOverFourGiB}; }

 private:
  char* base_ = nullptr;
};

TEST(Framing, WriteOfMoreThanOneRequestCarriesSendsTheFirstTenMebibytesAndNothingElse) {
  TempDir dir;
  const std::string planted = dir / "planted";
  HugeData data(planted);
  for (bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "pwrite" : "write");
    Options o = helper_options();
    o.reply_timeout = 5s;
    Helper h = start_helper(o);
    ASSERT_GE(h.open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600).result, 0);
    Status s = positioned ? h.pwrite(0, data.view()) : h.write(data.view());
    EXPECT_EQ(s.result, static_cast<int32_t>(kTransferLimit));
    EXPECT_EQ(s.error, 0);
    h.echo();  // the conversation is still in step
    EXPECT_EQ(h.fstat().st.st_size, static_cast<off_t>(kTransferLimit));
    EXPECT_EQ(h.wait(), exited(0));
    EXPECT_FALSE(std::filesystem::exists(planted));
  }
}

TEST(Framing, FieldsThatDoNotFitTheirLengthAreRefusedWithNothingSent) {
  TempDir dir;
  HugeData data(dir / "planted");
  Helper h = start_helper();
  int sent = 0;
  h.set_trace([&](Direction d, std::string_view) { sent += d == Direction::request; });
  const std::string_view huge = data.view();
  // Fits a frame alone (4 + 2^32 - 8 bytes), but not after another field.
  const std::string_view nearly_all = huge.substr(0, (size_t{1} << 32) - 8);
  EXPECT_THROW(h.stat(huge), std::length_error);
  EXPECT_THROW(h.rename("x", nearly_all), std::length_error);
  EXPECT_THROW(Request(REQ_WRITE).raw(huge), std::length_error);
  EXPECT_EQ(sent, 0);
  h.echo();
  EXPECT_EQ(h.wait(), exited(0));
}

}  // namespace
}  // namespace zfa::test
