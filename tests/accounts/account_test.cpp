// Nickname and verifier rules, normalisation and the outcome texts.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account.h"

namespace krv {
namespace {

// Lengths 3 and 24 pass while their neighbours 2 and 25 fail, so both limits are inclusive. The
// zero-byte row passes length 4 explicitly; otherwise the text would end at "ab" and be refused
// for its length, not for the byte.
TEST(IsValidNickname, LengthAndAlphabet) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"abc", true},
      {std::string(24, 'z'), true},
      {"ab", false},
      {std::string(25, 'z'), false},
      {"", false},
      {"a.b-c_9", true},
      {"Mestre_X", true},
      {"0123456789", true},
      {"a b", false},
      {"a+b", false},
      {"a/b", false},
      {"joão", false},
      {"jo\xe3o", false},
      {"abc\x7f", false},
      {std::string("ab\0c", 4), false},
      {"abc\n", false},
      {"..._", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidNickname(c.text), c.valid) << c.text;
}

TEST(IsValidNickname, EveryByteOutsideTheAlphabetIsRefused) {
  // The counter is an int because an 8-bit type would wrap before 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    // Two good letters plus the tested byte make three, the shortest valid length, so only that
    // byte decides the result.
    EXPECT_EQ(IsValidNickname(std::string("ab") + c), allowed) << "byte " << b;
  }
}

// The signs @ [ ` { sit just outside A-Z and a-z in ASCII, which catches an off-by-one range.
// Spaces and the bytes of Ã must come back unchanged.
TEST(NormalizeNickname, LowersAsciiLettersOnly) {
  EXPECT_EQ(NormalizeNickname("Mr.X_1"), "mr.x_1");
  EXPECT_EQ(NormalizeNickname("ZAZ@[`{"), "zaz@[`{");
  EXPECT_EQ(NormalizeNickname(" JOÃO "), " joÃo ");
  EXPECT_EQ(NormalizeNickname(""), "");
  EXPECT_TRUE(IsValidNickname(NormalizeNickname("ABC-xyz.09_")));
}

TEST(IsValidVerifier, SixtyFourLowerHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsValidVerifier(good));
  // Index 10 holds "a", so swapping in "A" keeps 64 digits and leaves letter case as the only
  // reason to refuse.
  EXPECT_FALSE(IsValidVerifier(good.substr(0, 10) + "A" + good.substr(11)));
  EXPECT_FALSE(IsValidVerifier(good.substr(1)));
  EXPECT_FALSE(IsValidVerifier(good + "0"));
  EXPECT_FALSE(IsValidVerifier(""));
}

TEST(AccountErrorText, FixedTexts) {
  EXPECT_EQ(AccountErrorText(AccountError::Ok), "ok");
  EXPECT_EQ(AccountErrorText(AccountError::InvalidData), "dados inválidos");
  EXPECT_EQ(AccountErrorText(AccountError::NicknameTaken), "apelido já cadastrado");
  EXPECT_EQ(AccountErrorText(AccountError::NotFound), "apelido não encontrado");
  EXPECT_EQ(AccountErrorText(AccountError::StorageFailure), "falha de armazenamento");
  EXPECT_EQ(AccountErrorText(static_cast<AccountError>(5)), "erro");
  EXPECT_EQ(AccountErrorText(static_cast<AccountError>(-1)), "erro");
}

}  // namespace
}  // namespace krv
