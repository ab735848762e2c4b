#include "foundation/WindowsFS.h"

#include <cstdio>

namespace twp {

std::string TWindowsFS::FileAttrToStr(std::int64_t attrs, const std::string& invalid,
                                      const std::string& none, bool brackets, bool pad,
                                      bool show_unknown) {
  std::string text;
  if (attrs < 0 || attrs == 0xFFFFFFFF) {
    text = invalid;
  } else if (attrs == 0) {
    text = none;
  } else {
    struct Letter { std::int64_t bit; char letter; };
    static constexpr Letter kLetters[] = {
        {0x1, 'R'},     {0x2, 'H'},      {0x4, 'S'},      {0x10, 'D'},     {0x20, 'A'},
        {0x80, 'N'},    {0x100, 'T'},    {0x800, 'C'},    {0x1000, 'O'},   {0x200, 'P'},
        {0x400, 'J'},   {0x2000, 'I'},   {0x4000, 'E'},   {0x8000, 'V'},   {0x20000, 'X'},
        {0x400000, 'a'}, {0x80000, 'p'}, {0x100000, 'u'},
    };
    std::int64_t rest = attrs;
    for (const Letter& l : kLetters) {
      if (attrs & l.bit) {
        text.push_back(l.letter);
        rest &= ~l.bit;
      } else if (pad) {
        text.push_back('-');
      }
    }
    if (show_unknown && rest != 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, " (Unknown: %llX)", static_cast<unsigned long long>(rest));
      text += buf;
    }
  }
  if (brackets) text = "(" + text + ")";
  return text;
}

}  // namespace twp
