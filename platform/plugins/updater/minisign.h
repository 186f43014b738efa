#pragma once
// minisign public keys and signatures, checked with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file ("ED", what minisign makes by default) or over the file itself ("Ed", the
// legacy form), and a second Ed25519 signature over the first one and the trusted comment,
// which is what makes the trusted comment trustworthy.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace plugins::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

// The configured form of a key: the base64 of a whole minisign public-key file (its
// "untrusted comment:" line, then the key line), as `minisign -G` writes it.
vel::Result<PublicKey> read_public_key(std::string_view configured);

struct Signature {
  bool prehashed = true;  // "ED": signs BLAKE2b-512 of the file; "Ed": signs the file
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

// The text of a .minisig file: "untrusted comment: ...", the signature line, "trusted
// comment: ...", the global signature line, each ended by a line feed (a carriage return
// before it allowed) or by the end of the text, then nothing but line ends: the layouts that
// `minisign -V` accepts, without the text it would ignore after the four lines.
vel::Result<Signature> read_signature(std::string_view text);

// minisign shows a key id as the hex of its bytes in reverse order ("F8D664B624BBCADF").
std::string key_id_text(const KeyId& id);

// Whether `signature` over the file behind `fd` (read from its start to its end) is valid for
// `key`, key id included. Leaves the trusted comment to check_trusted_comment.
vel::Status verify_file(const PublicKey& key, const Signature& signature, int fd);

// The trusted comment binds the signature to one release: among its fields (separated by blanks
// or tabs), exactly one "version:V" and one "file:F" with exactly the offered version text and
// file name, e.g. "timestamp:1765000000 file:velmot-desktop-linux-x86_64 version:0.8.0".
vel::Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view file_name);

// Every check a downloaded release must pass before it is installed, with the page-facing
// text of the first one that fails: "Update signature rejected: {reason}".
vel::Status verify_release(std::string_view configured_key, std::string_view signature_text, int fd,
                           std::string_view version, std::string_view file_name);

}  // namespace plugins::updater
