#include "base/sha256.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace plr::base {
namespace {

// The test vectors of FIPS 180-4's examples and NIST's CAVP short messages,
// chosen so the padding spills into a second block and lands exactly on
// block boundaries.
TEST(Sha256Test, StandardVectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.in), c.want);
  }
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7);
  const std::string want = sha256Hex(data);
  for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 200}) {
    SCOPED_TRACE(piece);
    Sha256 sha;
    for (size_t at = 0; at < data.size(); at += piece) sha.update(std::string_view(data).substr(at, piece));
    std::string hex;
    for (uint8_t b : sha.finish()) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, want);
  }
}

}  // namespace
}  // namespace plr::base
