// SHA-256 against the NIST CAVP byte-oriented vectors (short, long and
// Monte Carlo) and the padding boundaries around one and two tail blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/process.h"

namespace krv {
namespace {

const std::string kVectorDir = std::string(KRV_TEST_DATA_DIR) + "/sha256/";

// Takes two digits at a time, so "ff0a" gives the bytes 0xff and 0x0a. An odd last digit is
// dropped, empty input gives an empty string, and std::stoi throws if a pair does not start with a
// hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hash(const std::string& data) { return HexLower(Sha256Hash(data)); }

// The "Name = value" lines of a response file, in order, without CR.
std::vector<std::pair<std::string, std::string>> ReadAssignments(const std::string& file) {
  std::ifstream in(kVectorDir + file, std::ios::binary);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find(" = ");
    // The first-character tests are needed besides the search for " = ", since a comment or a
    // header such as "[L = 32]" can contain that separator as well. The value starts three
    // characters after it.
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return out;
}

struct MessageVector {
  std::size_t bits;
  std::string message;
  std::string digest;
};

std::vector<MessageVector> ReadMessageVectors(const std::string& file) {
  std::vector<MessageVector> out;
  // One record is filled across several lines and stored when its MD line arrives. Len has to come
  // before Msg, because the message is cut to that length.
  MessageVector current{};
  for (const auto& [name, value] : ReadAssignments(file)) {
    if (name == "Len") current.bits = std::stoul(value);
    // The cut matters for the empty message: with Len 0 and a placeholder "00" as Msg, the decoded
    // byte is dropped and nothing is hashed.
    if (name == "Msg") current.message = Unhex(value).substr(0, current.bits / 8);
    if (name == "MD") {
      current.digest = value;
      out.push_back(current);
    }
  }
  return out;
}

TEST(Sha256, CavpShortAndLongMessages) {
  const auto short_vectors = ReadMessageVectors("SHA256ShortMsg.rsp");
  const auto long_vectors = ReadMessageVectors("SHA256LongMsg.rsp");
  // A file that cannot be opened yields an empty list, and the loops below would then pass without
  // checking a vector.
  ASSERT_EQ(short_vectors.size(), 65u);
  ASSERT_EQ(long_vectors.size(), 64u);
  for (const auto* set : {&short_vectors, &long_vectors}) {
    for (const MessageVector& v : *set) {
      ASSERT_EQ(v.message.size() * 8, v.bits);
      EXPECT_EQ(Hash(v.message), v.digest) << "Len = " << v.bits;
    }
  }
}

TEST(Sha256, CavpMonteCarlo) {
  std::string seed;
  std::vector<std::string> checkpoints;
  for (const auto& [name, value] : ReadAssignments("SHA256Monte.rsp")) {
    if (name == "Seed") seed = Unhex(value);
    if (name == "MD") checkpoints.push_back(value);
  }
  ASSERT_EQ(seed.size(), 32u);
  ASSERT_EQ(checkpoints.size(), 100u);
  for (const std::string& expected : checkpoints) {
    // All three slots start as the seed, so the first round hashes 96 bytes of it repeated. Each
    // later round hashes the last three digests, oldest first.
    std::string md[3] = {seed, seed, seed};
    // Counting from 3 to 1002 gives 1000 rounds per checkpoint, so 100 checkpoints take 100,000
    // hashes.
    for (int i = 3; i < 1003; ++i) {
      const Sha256Digest next = Sha256Hash(md[0] + md[1] + md[2]);
      md[0] = md[1];
      md[1] = md[2];
      md[2] = std::string(next.begin(), next.end());
    }
    // The last digest seeds the next checkpoint. One wrong digest would spoil those after it,
    // which is why the check below stops the test at the first mismatch.
    seed = md[2];
    ASSERT_EQ(HexLower(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()),
              expected);
  }
}

// The vector files themselves, hashed whole: large multi-block inputs with
// independently published digests.
TEST(Sha256, VectorFilesMatchTheirPublishedSums) {
  std::istringstream sums(test::ReadFile(kVectorDir + "SHA256SUMS"));
  std::string digest, name;
  int checked = 0;
  while (sums >> digest >> name) {
    EXPECT_EQ(Hash(test::ReadFile(kVectorDir + name)), digest) << name;
    ++checked;
  }
  // If the list of sums were missing or empty, the loop would not run, and only this count would
  // show it.
  EXPECT_EQ(checked, 3);
}

// 55 bytes still fit the length in the first tail block, 56 need a second;
// 64 is one full block and an empty tail block of padding.
TEST(Sha256, PaddingBoundaries) {
  // Lengths 119 and 120 repeat the 55 and 56 boundary behind a full block: 119 - 64 = 55 still
  // fits one tail block, 120 - 64 = 56 needs two. Length 128 is two full blocks with padding alone
  // in the tail.
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hash(std::string(c.length, 'a')), c.digest) << c.length << " bytes";
  }
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace krv
