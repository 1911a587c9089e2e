/*
 * Keeps secrets as generic credentials in the Windows Credential Manager, with the attributes
 * themselves written into the target name. Store, lookup and clear rebuild that name from the
 * attributes, so the same attributes must give the same text each time. Search goes the other way:
 * it lists the names under the shared prefix, parses them back into attributes and filters on
 * those. The encoding and the parser therefore have to change together, and changing either leaves
 * entries already stored out of reach.
 */
#include "core/platform/secrets.h"

#include "core/platform/secrets_service.h"
#include "core/platform/wintext.h"

#include <windows.h>
#include <wincred.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace quindle::secrets {
namespace {

// The credential store compares target names without case, but entry ids, server
// addresses and some folders differ only in case. Every byte other than lower-case
// letters, digits and a few marks is written as %xx with lower-case hex digits, so
// the name holds no upper-case letter and two names match only when equal.
std::string _encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : value) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and the
    // shift below would index outside kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
        byte == '_' || byte == ':') {
      out.push_back(ch);
    } else {
      // '|' becomes %7c and '=' becomes %3d, so a value can't be mistaken for the separators of
      // the target name.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// "Quindle|<name>=<value>|..." over the slot's attributes in name order.
std::wstring _target(const Attributes& attributes) {
  std::string target = "Quindle";
  for (const auto& [name, value] : attributes) target += "|" + name + "=" + _encode(value);
  return wintext::widen(target);
}

// Upper-case digits give -1, as _encode writes none.
int _hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The attributes a target name of ours stands for; nullopt for anyone else's name.
std::optional<Attributes> _parse_target(std::string_view target) {
  // The '|' is part of the prefix, so a bare "Quindle" isn't accepted.
  constexpr std::string_view kPrefix = "Quindle|";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  Attributes attributes;
  while (!target.empty()) {
    // The last pair has no '|' after it: find gives npos and min turns that into the remaining
    // length.
    const std::size_t end = std::min(target.find('|'), target.size());
    const std::string_view pair = target.substr(0, end);
    target.remove_prefix(end == target.size() ? end : end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string value;
    const std::string_view encoded = pair.substr(equals + 1);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Both digits must lie inside the value: "%41" decodes to "A", while a cut-off "%4" is kept
      // as it stands.
      const int high = i + 2 < encoded.size() ? _hex_digit(encoded[i + 1]) : -1;
      const int low = i + 2 < encoded.size() ? _hex_digit(encoded[i + 2]) : -1;
      if (encoded[i] == '%' && high >= 0 && low >= 0) {
        value.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        value.push_back(encoded[i]);
      }
    }
    attributes[std::string(pair.substr(0, equals))] = std::move(value);
  }
  return attributes;
}

}  // namespace

bool service_store(const Slot& slot, const Attributes& attributes, const std::string& secret) {
  // Checked before the size is narrowed to DWORD below.
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return false;
  std::wstring target = _target(attributes);
  std::wstring comment = wintext::widen(label_of(slot));
  std::wstring user = L"Quindle";
  // The struct only points at the local strings and the secret, which must live until CredWriteW
  // returns.
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.Comment = comment.data();
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = user.data();
  return ::CredWriteW(&credential, 0) != FALSE;
}

std::optional<std::string> service_lookup(const Attributes& attributes) {
  const std::wstring target = _target(attributes);
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
  // The blob carries a length and no terminator, and is copied before CredFree releases it.
  std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  ::CredFree(credential);
  return secret;
}

void service_clear(const Attributes& attributes) {
  const std::wstring target = _target(attributes);
  ::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

std::vector<Attributes> service_search(const Attributes& wanted) {
  std::vector<Attributes> entries;
  DWORD count = 0;
  PCREDENTIALW* credentials = nullptr;
  // Finding no entries also counts as failure here, and gives an empty list.
  if (!::CredEnumerateW(L"Quindle|*", 0, &count, &credentials)) return entries;
  for (DWORD i = 0; i < count; ++i) {
    // Lookup and clear address generic credentials only.
    if (credentials[i]->Type != CRED_TYPE_GENERIC) continue;
    std::optional<Attributes> attributes = _parse_target(wintext::narrow(credentials[i]->TargetName));
    if (!attributes) continue;
    // An empty `wanted` matches every entry that parsed.
    const bool matches = std::all_of(wanted.begin(), wanted.end(), [&](const auto& pair) {
      const auto found = attributes->find(pair.first);
      return found != attributes->end() && found->second == pair.second;
    });
    if (matches) entries.push_back(std::move(*attributes));
  }
  ::CredFree(credentials);
  return entries;
}

// The credential store belongs to every Windows session.
bool service_reachable() { return true; }

}  // namespace quindle::secrets
