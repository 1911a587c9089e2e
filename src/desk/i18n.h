// The desktop string table: every text of the workbench that follows the interface
// language, with a Chinese ("zh") and an English ("en") half holding the same keys.
#pragma once

#include "core/base/lang.h"
#include "core/base/records.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quindle::desk::i18n {

struct Entry {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

inline constexpr std::size_t KEY_COUNT = 65;

// Both halves, one row per key, in table order. Built in; never changes at run time.
extern const std::array<Entry, KEY_COUNT> I18N;

// The workbench's other texts that follow the language (role labels, menus, the
// consent question, managing tasks, cloud models and tool servers), kept apart so
// `I18N` stays the table the workbench is known by.
inline constexpr std::size_t MORE_COUNT = 140;
extern const std::array<Entry, MORE_COUNT> MORE;

// The text of `key` in the half of `lang` ("en" English, otherwise Chinese), from
// `I18N` or `MORE`; a key neither holds yields the key itself.
std::string t(Lang lang, std::string_view key);

// A failed turn in the words of the table.
std::string failure_text(Lang lang, const Failure& failure);

// The key of a tool call's ending ("tool_done", "tool_failed", ...).
std::string tool_ending_key(ToolEnding ending);

// Fills the two %d placeholders of a format such as `fs_limit`, in order.
std::string fill_counts(std::string_view format, long long first, long long second);

}  // namespace quindle::desk::i18n
