// Cutting the command tail out of the command line.
#include "command_tail.h"

namespace {

constexpr WCHAR kBlank = u' ';
constexpr WCHAR kQuote = u'"';

const WCHAR* SkipBlanks(const WCHAR* at) {
  while (*at == kBlank) ++at;
  return at;
}

// Fixed once at start-up, before anything reads it; it points into the process's own command line.
const WCHAR* keptTail = u"";

}  // namespace

const WCHAR* GetCommandTail(const WCHAR* commandLine) {
  const WCHAR* at = commandLine;
  if (*at == kQuote) {
    ++at;
    while (*at != 0 && *at != kQuote) ++at;
    if (*at == 0) return at;  // the name is never closed, so there is no tail
    return SkipBlanks(at + 1);
  }
  if (*at == kBlank) return SkipBlanks(at);
  if (*at == 0) return at;
  // An unquoted name runs over every code unit above the blank, non-ASCII and quotes included.
  ++at;
  while (static_cast<uint16_t>(*at) > 0x20) ++at;
  if (*at == kBlank) return SkipBlanks(at);
  return at;  // a tab or other control character starts the tail itself
}

bool SplitPathList(const WCHAR* tail, std::vector<std::u16string>& paths) {
  paths.clear();
  bool isList = true;
  for (const WCHAR* at = SkipBlanks(tail); *at != 0 && isList; at = SkipBlanks(at)) {
    const WCHAR* start = at;
    if (*at == kQuote) {
      start = ++at;
      while (*at != 0 && *at != kQuote) ++at;
      // Left open, or an empty pair, is no path.
      isList = *at == kQuote && at != start;
      if (isList) paths.emplace_back(start, at++);
    } else {
      while (*at != 0 && *at != kBlank && *at != kQuote) ++at;
      paths.emplace_back(start, at);
    }
    // A quote inside a path, or a path straight after a quoted one, makes no list either.
    if (*at != 0 && *at != kBlank) isList = false;
  }
  if (paths.empty()) isList = false;
  if (!isList) paths.clear();
  return isList;
}

void KeepCommandTail(const WCHAR* tail) { keptTail = tail != nullptr ? tail : u""; }

const WCHAR* KeptCommandTail() { return keptTail; }
