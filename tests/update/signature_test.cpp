// The archive signature against Debian's minisign: keys made for the test,
// archives signed by the tool, and each way a signature can be wrong.

#include "update/signature.hpp"

#include <gtest/gtest.h>

#include "support/release.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::update {
namespace {

using testing::base64;
using testing::read_file;

class Signature : public ::testing::Test {
 protected:
  // Key pair `name` in the test's folder, without a password.
  void make_key(const std::string& name) { keys.make_key(name); }
  // Signs `archive` with key `name`: base64 of the .minisig file.
  std::string sign(const std::string& name, const std::string& archive, const std::string& comment,
                   bool legacy = false) {
    return keys.sign(name, archive, comment, legacy);
  }
  PublicKey key(const std::string& name) {
    auto read = read_public_key(keys.public_key(name));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(PublicKey{});
  }

  testing::TempDir dir;
  testing::Minisign keys{dir.path()};
};

TEST_F(Signature, TakesOnlyThePreHashedSignatureOfTheKeyWithTheVersionsComment) {
  make_key("maker");
  make_key("other");
  const std::string archive = std::string("tar archive\0bytes", 17) + std::string(5000, 'x');
  const std::string comment = trusted_comment_for("9.9.9");
  EXPECT_EQ(comment, "tessavon 9.9.9 linux-x86_64");
  const PublicKey maker = key("maker");
  const std::string good = sign("maker", archive, comment);
  const Status checked_good = verify_archive(maker, good, archive, comment);
  ASSERT_TRUE(checked_good) << checked_good.error();

  std::string flipped = archive;
  flipped[100] ^= 1;
  // The trusted comment changed after signing.
  std::string edited = *decode_base64(good);
  edited.replace(edited.find("9.9.9"), 5, "9.9.8");
  // The signature line's key id replaced by the other key's.
  std::string other_id = *decode_base64(good);
  {
    const PublicKey other = key("other");
    auto start = other_id.find('\n') + 1;
    auto line = other_id.substr(start, other_id.find('\n', start) - start);
    auto raw = *decode_base64(line);
    raw.replace(2, 8, std::string(other.id.begin(), other.id.end()));
    other_id.replace(start, line.size(), base64(raw));
  }
  struct Case {
    const char* what;
    std::string signature;
    std::string archive;
    std::string reason;
  };
  const Case cases[] = {
      {"a byte flipped", good, flipped, "the archive's signature is not valid"},
      {"a truncated archive", good, archive.substr(0, archive.size() - 1),
       "the archive's signature is not valid"},
      {"another key", sign("other", archive, comment), archive, "the signature is by another key"},
      {"another key's id", base64(other_id), archive, "the signature is by another key"},
      {"the legacy form", sign("maker", archive, comment, true), archive,
       "the signature is not of the pre-hashed form"},
      {"an older version's comment", sign("maker", archive, trusted_comment_for("9.9.8")), archive,
       "the signature's trusted comment is \"tessavon 9.9.8 linux-x86_64\", not \"tessavon 9.9.9 "
       "linux-x86_64\""},
      {"a comment edited after signing", base64(edited), archive,
       "the signature's trusted comment is not signed"},
      {"no signature", "", archive, "the signature is not a minisign signature"},
      {"not base64", "@@@@", archive, "the signature is not base64"},
  };
  for (const auto& c : cases) {
    const Status checked = verify_archive(maker, c.signature, c.archive, comment);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.reason) << c.what;
  }
}

TEST_F(Signature, ReadsTheKeyFileOrItsKeyLine) {
  make_key("maker");
  const std::string file = read_file(dir / "maker.pub");
  const PublicKey whole = key("maker");
  const std::string line = file.substr(file.find('\n') + 1, 56);
  auto alone = read_public_key(line);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->key, whole.key);
  EXPECT_EQ(alone->id, whole.id);
  for (const std::string& bad :
       {std::string(""), std::string("not a key"), base64("untrusted comment: x\nRWQ\n"),
        base64(std::string("Ex") + std::string(40, 'k'))}) {
    EXPECT_FALSE(read_public_key(bad)) << bad;
  }
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGk"), std::nullopt);
  EXPECT_EQ(decode_base64("a=Gk"), std::nullopt);
  EXPECT_EQ(decode_base64("aG=k"), std::nullopt);
}

}  // namespace
}  // namespace tessavon::update
