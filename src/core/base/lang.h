// An interface language. The programs speak Chinese and English; a code from
// anywhere else (a hand-edited file) is kept as `other`, and each text decides
// which language stands in for it, as its own rules say.
#pragma once

#include <string>
#include <string_view>

namespace quindle {

class Lang {
 public:
  enum Code { zh, en, other };

  constexpr Lang(Code code = zh) : code_(code) {}
  // From a language code: "zh", "en", anything else is `other`.
  constexpr Lang(std::string_view code) : code_(code == "zh" ? zh : code == "en" ? en : other) {}
  constexpr Lang(const char* code) : Lang(std::string_view(code)) {}
  Lang(const std::string& code) : Lang(std::string_view(code)) {}

  constexpr bool operator==(const Lang&) const = default;
  // The code as stored in files: "zh", "en", or "" for another language.
  constexpr std::string_view code() const { return code_ == zh ? "zh" : code_ == en ? "en" : ""; }

 private:
  Code code_;
};

}  // namespace quindle
