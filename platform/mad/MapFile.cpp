#include "platform/mad/MapFile.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace twp::platform::mad {

namespace {

backtrace_state* State() {
  // One state for the process: libbacktrace never frees it and reads the
  // program's debug information once, on first use, thread-safely.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

struct Found {
  bool known = false;
  std::string file;
  std::string function;
  int line = 0;
};

int OnPcInfo(void* data, std::uintptr_t /*pc*/, const char* filename, int lineno, const char* function) {
  auto* found = static_cast<Found*>(data);
  if (filename == nullptr) return 0;  // nothing known here
  // Inlined code is reported innermost first; the last report is the routine
  // that the symbol table names, with the line of the call inside it.
  found->known = true;
  found->file = filename;
  found->function = function != nullptr ? function : "";
  found->line = lineno;
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t /*pc*/, const char* symname, std::uintptr_t /*symval*/,
               std::uintptr_t /*symsize*/) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

void OnError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {
  // No debug information, or it cannot be read: the caller sees "no map".
}

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

std::string UnitFromFile(const std::string& file) {
  const std::size_t slash = file.find_last_of('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

}  // namespace

std::string RoutineFromDemangled(const std::string& demangled) {
  // Cut the argument list: the first '(' outside template brackets and lambda braces.
  std::string name;
  int depth = 0;
  std::string text = demangled;
  for (std::size_t at; (at = text.find("(anonymous namespace)")) != std::string::npos;) {
    text.replace(at, 21, "{anonymous}");
  }
  for (char c : text) {
    if (c == '<' || c == '{') ++depth;
    if (c == '>' || c == '}') --depth;
    if (c == '(' && depth == 0) break;
    name += c;
  }
  // A return type before the name ("void f<int>()" forms) ends at the last
  // blank outside brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '{') ++depth;
    if (c == '>' || c == '}') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  name = name.substr(start);
  if (name.rfind("twp::", 0) == 0) name.erase(0, 5);
  for (std::size_t at; (at = name.find("{anonymous}::")) != std::string::npos;) name.erase(at, 13);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

bool FindLocation(const void* address, TMapLocation& out) {
  backtrace_state* state = State();
  if (state == nullptr || address == nullptr) return false;
  Found found;
  backtrace_pcinfo(state, reinterpret_cast<std::uintptr_t>(address), OnPcInfo, OnError, &found);
  if (!found.known) return false;
  // The routine is the public symbol that holds the address.
  std::string symbol = found.function;
  backtrace_syminfo(state, reinterpret_cast<std::uintptr_t>(address), OnSymInfo, OnError, &symbol);
  out.unit = UnitFromFile(found.file);
  out.routine = RoutineFromDemangled(Demangle(symbol));
  out.line = found.line;
  return true;
}

}  // namespace twp::platform::mad
