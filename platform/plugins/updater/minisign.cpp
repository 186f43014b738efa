#include "platform/plugins/updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/common/utf8.h"

namespace plugins::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() { return sodium_init() >= 0; }

// Strict base64 (standard alphabet, padded, nothing else) of exactly `size` bytes.
template <size_t N>
std::optional<std::array<unsigned char, N>> decode_exact(std::string_view text) {
  std::array<unsigned char, N> out{};
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != N || end != text.data() + text.size())
    return std::nullopt;
  return out;
}

std::optional<std::string> decode_any(std::string_view text, size_t max) {
  std::string out(max, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Lines as minisign reads them: each without its line end, any run of carriage returns before
// it included.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = vel::split_lines(text);
  for (auto& line : lines) {
    while (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

vel::Status verify_prehashed(const PublicKey& key, const Signature& signature, int fd) {
  crypto_generichash_state state;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  std::vector<unsigned char> block(1 << 16);
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vel::fail(fmt::format("the downloaded file cannot be read: {}", vel::os_error_text(errno)));
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<size_t>(n));
    at += n;
  }
  crypto_generichash_final(&state, hash, sizeof hash);
  if (crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data()) != 0)
    return vel::fail("the signature does not match the downloaded file");
  return vel::ok();
}

// The legacy form signs the file itself, which Ed25519 needs whole: map it rather than read it.
vel::Status verify_legacy(const PublicKey& key, const Signature& signature, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return vel::fail(fmt::format("the downloaded file cannot be read: {}", vel::os_error_text(errno)));
  const size_t size = static_cast<size_t>(st.st_size);
  static const unsigned char kNothing = 0;
  const unsigned char* data = &kNothing;
  void* mapped = MAP_FAILED;
  if (size > 0) {
    mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
      return vel::fail(fmt::format("the downloaded file cannot be read: {}", vel::os_error_text(errno)));
    data = static_cast<const unsigned char*>(mapped);
  }
  const bool valid = crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) == 0;
  if (mapped != MAP_FAILED) munmap(mapped, size);
  if (!valid) return vel::fail("the signature does not match the downloaded file");
  return vel::ok();
}

}  // namespace

vel::Result<PublicKey> read_public_key(std::string_view configured) {
  configured = trim(configured);
  if (configured.empty()) return vel::fail("no public key is configured");
  const auto malformed = [] { return vel::fail("the configured public key is not a minisign public key"); };
  auto file = decode_any(configured, configured.size());
  if (!file) return malformed();
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return malformed();
  auto raw = decode_exact<42>(lines[1]);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return malformed();
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

vel::Result<Signature> read_signature(std::string_view text) {
  const auto malformed = [] { return vel::fail("the signature is not a minisign signature"); };
  // minisign reads the four lines and ignores whatever follows them; of that, only line ends
  // (empty lines) are taken here.
  const auto lines = lines_of(text);
  if (lines.size() < 4 || std::any_of(lines.begin() + 4, lines.end(), [](auto l) { return !l.empty(); }) || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
  auto raw = decode_exact<74>(lines[1]);
  auto global = decode_exact<64>(lines[3]);
  if (!raw || !global || (*raw)[0] != 'E') return malformed();
  Signature signature;
  if ((*raw)[1] == 'D') signature.prehashed = true;
  else if ((*raw)[1] == 'd') signature.prehashed = false;
  else return malformed();
  std::memcpy(signature.key_id.data(), raw->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), raw->data() + 10, signature.signature.size());
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  signature.global_signature = *global;
  return signature;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

vel::Status verify_file(const PublicKey& key, const Signature& signature, int fd) {
  if (!sodium_ready()) return vel::fail("the signature library could not be started");
  if (signature.key_id != key.key_id)
    return vel::fail(fmt::format("the signature was made with another key (key id {}, expected {})",
                                 key_id_text(signature.key_id), key_id_text(key.key_id)));
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return vel::fail("the trusted comment's signature does not match");
  return signature.prehashed ? verify_prehashed(key, signature, fd) : verify_legacy(key, signature, fd);
}

vel::Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view file_name) {
  std::optional<std::string_view> signed_version, signed_file;
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
    for (auto [prefix, slot, what] : {std::tuple{std::string_view("version:"), &signed_version, "version"},
                                      std::tuple{std::string_view("file:"), &signed_file, "file"}}) {
      if (!field.starts_with(prefix)) continue;
      if (*slot) return vel::fail(fmt::format("the trusted comment names more than one {}", what));
      *slot = field.substr(prefix.size());
    }
  }
  if (!signed_version) return vel::fail("the trusted comment names no version");
  if (!signed_file) return vel::fail("the trusted comment names no file");
  if (*signed_version != version)
    return vel::fail(fmt::format("the signature is for version {}, not {}", *signed_version, version));
  if (*signed_file != file_name)
    return vel::fail(fmt::format("the signature is for the file {}, not {}", *signed_file, file_name));
  return vel::ok();
}

vel::Status verify_release(std::string_view configured_key, std::string_view signature_text, int fd,
                           std::string_view version, std::string_view file_name) {
  const auto rejected = [](const vel::Error& e) { return vel::fail("Update signature rejected: " + e.message); };
  auto key = read_public_key(configured_key);
  if (!key) return rejected(key.error());
  auto signature = read_signature(signature_text);
  if (!signature) return rejected(signature.error());
  if (auto valid = verify_file(*key, *signature, fd); !valid) return rejected(valid.error());
  if (auto bound = check_trusted_comment(signature->trusted_comment, version, file_name); !bound)
    return rejected(bound.error());
  return vel::ok();
}

}  // namespace plugins::updater
