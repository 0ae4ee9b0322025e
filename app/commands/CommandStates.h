#pragma once
// What a command row's item is: available, not available yet (greyed until a library binds its
// operation), or greyed for good: a command without behaviour, or a diagnostic whose computation
// is defined nowhere. The last two stay disabled whatever is bound, each with its own status tip,
// and the README lists each greyed state apart (twk_command_rows).

#include <string>
#include <vector>

struct TW_COMMAND_ROW;

enum class TW_ROW_STATE { Available, NotYet, NoBehaviour, NotDefined };

TW_ROW_STATE TW_RowState(const TW_COMMAND_ROW* row);
// The status tip of a greyed state ("Not available yet", "No command", "Diagnostic not defined");
// empty for Available.
const char* TW_RowStateTip(TW_ROW_STATE state);
// The command rows (not update rows) in a state, in table order.
std::vector<const TW_COMMAND_ROW*> TW_RowsInState(TW_ROW_STATE state);
// The README list of a state (Markdown, one line a row).
std::string TW_RowsMarkdown(TW_ROW_STATE state);
