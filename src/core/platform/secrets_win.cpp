#include "core/platform/secrets.h"

#include "core/platform/secrets_service.h"
#include "core/platform/wintext.h"

#include <windows.h>
#include <wincred.h>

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
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
        byte == '_' || byte == ':') {
      out.push_back(ch);
    } else {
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

}  // namespace

bool _service_store(const Slot& slot, const Attributes& attributes, const std::string& secret) {
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return false;
  std::wstring target = _target(attributes);
  std::wstring comment = wintext::widen(_label(slot));
  std::wstring user = L"Quindle";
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

std::optional<std::string> _service_lookup(const Attributes& attributes) {
  const std::wstring target = _target(attributes);
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
  std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  ::CredFree(credential);
  return secret;
}

void _service_clear(const Attributes& attributes) {
  const std::wstring target = _target(attributes);
  ::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

// The credential store belongs to every Windows session.
bool service_reachable() { return true; }

}  // namespace quindle::secrets
