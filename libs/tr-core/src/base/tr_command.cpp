/*
 * Works out whether a program must be given "tr" as its first argument, from its file name or from
 * a saved command line, and builds the quoted text that calls it in a shell.
 */
#include "tr_core/base/tr_command.hpp"

#include "tr_core/base/text.hpp"

namespace tr_core {

TrCommand TrCommand::of(std::filesystem::path exe) {
  // The stem ignores case and extension, so "TR.exe" counts as tr. It is read before exe is moved
  // below.
  const bool named_tr = text::ascii_lower(exe.stem().string()) == "tr";
  return TrCommand{std::move(exe), !named_tr};
}

TrCommand TrCommand::of_entry(std::string_view command, const std::vector<std::string>& args) {
  // Without arguments the file name decides; otherwise only the first argument does.
  if (args.empty()) return of(std::filesystem::path(command));
  return TrCommand{std::filesystem::path(command), args.front() == "tr"};
}

std::string shell_prefix(const TrCommand& tr) {
  // Inside single quotes a POSIX shell expands nothing, so a quote in the path has to close,
  // escape and reopen them: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text::lossy_utf8(tr.exe.native())) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  if (tr.tr_switch) out += " tr";
  return out;
}

}  // namespace tr_core
