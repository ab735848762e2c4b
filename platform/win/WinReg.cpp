/*
 * Provides the registry calls on top of RegistryStore trees. An open handle stands for a store, a
 * path and the rights it was opened with, not for a node: the calls that touch a key walk its path
 * again inside the store's Read or Write, so a key deleted meanwhile gives ERROR_KEY_DELETED and
 * no dangling pointer. Predefined keys skip the handle table and get their store from
 * RegistryStore::ForRoot. The table has its own mutex, which is released before a store is
 * entered. Callbacks that write set `changed` when they altered the tree.
 */
#include "platform/win/WinReg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win/RegistryStore.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp::platform::win {

namespace {

// An open key: the store of its root and its path there.
struct OpenKey {
  // Shared ownership keeps the store alive as long as a handle refers to it.
  std::shared_ptr<RegistryStore> store;
  HKEY root = 0;
  // Names from the root downwards; empty for the root itself.
  std::vector<std::string> path;
  // The rights asked for at opening, without the WOW64 view bits. ResolveWithAccess tests them
  // later.
  REGSAM access = 0;
};

std::mutex g_handles_mutex;
// Created on first use. Callers must hold g_handles_mutex as long as they use the map or an
// iterator into it.
std::unordered_map<HKEY, OpenKey>& Handles() {
  static std::unordered_map<HKEY, OpenKey> handles;
  return handles;
}
HKEY g_next_handle = 0x1000;  // guarded by g_handles_mutex

// Relies on the predefined keys being consecutive numbers. The two that Resolve refuses are in the
// range as well.
bool IsPredefined(HKEY key) { return key >= HKEY_CLASSES_ROOT && key <= HKEY_DYN_DATA; }

// Hands out a copy of the entry, so the caller can work on the store without the table lock, and a
// concurrent RegCloseKey cannot pull the entry away.
LSTATUS Resolve(HKEY key, OpenKey& out) {
  if (IsPredefined(key)) {
    if (key == HKEY_PERFORMANCE_DATA || key == HKEY_DYN_DATA) return ERROR_NOT_SUPPORTED;
    out.store = RegistryStore::ForRoot(PredefinedKeyName(key));
    out.root = key;
    out.path.clear();
    out.access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = Handles().find(key);
  if (it == Handles().end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

// Handles go up in steps of 4 (0x1000, 0x1004, ...) and a closed one is not handed out again, so a
// stale handle does not reach a newer key.
HKEY NewHandle(OpenKey key) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  const HKEY handle = g_next_handle;
  g_next_handle += 4;
  Handles().emplace(handle, std::move(key));
  return handle;
}

// Splits "a\b\c" (a trailing backslash is allowed); a leading or doubled
// backslash is a bad path.
LSTATUS SplitPath(std::string_view s, std::vector<std::string>& out) {
  out.clear();
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  // An empty path is valid and means the key itself, with no parts.
  if (s.empty()) return ERROR_SUCCESS;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = s.find('\\', pos);
    const std::string_view part = s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // An empty part comes from a leading or doubled backslash: in a\\b the second part starts and
    // ends at position 2.
    if (part.empty()) return ERROR_BAD_PATHNAME;
    out.emplace_back(part);
    if (slash == std::string_view::npos) return ERROR_SUCCESS;
    pos = slash + 1;
  }
}

// Names the store file cannot carry.
bool Storable(std::string_view name) { return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Gives the root for an empty path and null at the first part that is missing.
const RegKeyNode* Walk(const RegKeyNode& root, const std::vector<std::string>& path) {
  const RegKeyNode* node = &root;
  for (const std::string& part : path) {
    node = node->FindSubkey(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Dropping const is sound because the tree was passed in as non-const; this form shares the lookup
// with the one above.
RegKeyNode* Walk(RegKeyNode& root, const std::vector<std::string>& path) {
  return const_cast<RegKeyNode*>(Walk(static_cast<const RegKeyNode&>(root), path));
}

// Resolves an open key and checks that it was opened with the `needed` rights.
LSTATUS ResolveWithAccess(HKEY key, REGSAM needed, OpenKey& open) {
  const LSTATUS rc = Resolve(key, open);
  if (rc != 0) return rc;
  // All needed bits must be present, not just one of them; a `needed` of 0 passes for any open
  // key.
  if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return 0;
}

// Runs `fn` on the open key's node for reading.
template <typename Fn>
LSTATUS ReadKey(HKEY key, REGSAM needed, Fn fn) {
  OpenKey open;
  const LSTATUS rc = ResolveWithAccess(key, needed, open);
  if (rc != 0) return rc;
  // `fn` runs inside the store's Read, so it must copy what it wants to keep: node references are
  // not to be used after it returns.
  return static_cast<LSTATUS>(open.store->Read([&](const RegKeyNode& root) -> DWORD {
    const RegKeyNode* node = Walk(root, open.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return static_cast<DWORD>(fn(*node));
  }));
}

// Runs `fn` on the open key's node for writing; `fn` sets `changed`.
template <typename Fn>
LSTATUS WriteKey(HKEY key, REGSAM needed, Fn fn) {
  OpenKey open;
  const LSTATUS rc = ResolveWithAccess(key, needed, open);
  if (rc != 0) return rc;
  return static_cast<LSTATUS>(open.store->Write([&](RegKeyNode& root, bool& changed) -> DWORD {
    RegKeyNode* node = Walk(root, open.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return static_cast<DWORD>(fn(*node, changed));
  }));
}

}  // namespace

// These names also select the store in Resolve, so changing one changes which store a root uses.
// Any other key gives an empty string.
std::string PredefinedKeyName(HKEY key) {
  switch (key) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    default: return {};
  }
}

LSTATUS RegOpenKeyExW(HKEY key, std::string_view sub_key, DWORD /*options*/, REGSAM access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  OpenKey open;
  LSTATUS rc = Resolve(key, open);
  if (rc != 0) return rc;
  std::vector<std::string> parts;
  if ((rc = SplitPath(sub_key, parts)) != 0) return rc;
  rc = static_cast<LSTATUS>(open.store->Read([&](const RegKeyNode& root) -> DWORD {
    // A missing base key and a missing part below it give different errors. RegCreateKeyExW relies
    // on this: only ERROR_FILE_NOT_FOUND makes it go on to create.
    const RegKeyNode* node = Walk(root, open.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    for (const std::string& part : parts) {
      node = node->FindSubkey(part);
      if (node == nullptr) return ERROR_FILE_NOT_FOUND;
      // Keeps the name as the store spells it and not as the caller typed it, so RegGetKeyPath
      // reports the stored form.
      open.path.push_back(node->name);
    }
    return ERROR_SUCCESS;
  }));
  if (rc != 0) return rc;
  // The WOW64 bits choose a registry view and are no rights, so they are not kept with the handle.
  open.access = access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  *result = NewHandle(std::move(open));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, std::string_view sub_key, DWORD options, REGSAM access, HKEY* result,
                        DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  // Opening an existing key needs no write.
  LSTATUS rc = RegOpenKeyExW(key, sub_key, options, access, result);
  if (rc == ERROR_SUCCESS) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return rc;
  }
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  OpenKey open;
  if ((rc = Resolve(key, open)) != 0) return rc;
  std::vector<std::string> parts;
  if ((rc = SplitPath(sub_key, parts)) != 0) return rc;
  // All parts are checked before the write begins, so a bad name in the last part does not leave
  // the earlier ones created.
  for (const std::string& part : parts)
    if (!Storable(part)) return ERROR_INVALID_PARAMETER;
  // The right to create is asked of the parent handle, and only once the key is known to be
  // missing.
  if ((open.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
  bool created = false;
  rc = static_cast<LSTATUS>(open.store->Write([&](RegKeyNode& root, bool& changed) -> DWORD {
    RegKeyNode* node = Walk(root, open.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    for (const std::string& part : parts) {
      // The lookup is repeated inside the write because another thread may have created the key
      // since the first attempt. `created` then stays false and the disposition says the key was
      // opened.
      RegKeyNode* next = node->FindSubkey(part);
      if (next == nullptr) {
        next = &node->EnsureSubkey(part);
        created = changed = true;
      }
      node = next;
      open.path.push_back(node->name);
    }
    return ERROR_SUCCESS;
  }));
  if (rc != 0) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  open.access = access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  *result = NewHandle(std::move(open));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  // Erasing gives the number of entries removed, so closing a handle twice reports
  // ERROR_INVALID_HANDLE the second time.
  return Handles().erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteKeyExW(HKEY key, std::string_view sub_key, REGSAM /*view*/) {
  std::vector<std::string> parts;
  LSTATUS rc = SplitPath(sub_key, parts);
  if (rc != 0) return rc;
  // Without a part there is no parent to remove from, so a key cannot delete itself through its
  // own handle.
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  // Copied before pop_back, which would leave a reference to the last part dangling.
  const std::string last = parts.back();
  parts.pop_back();
  // Asks for no rights on the handle, so one opened for reading can delete a subkey too.
  return WriteKey(key, 0, [&](RegKeyNode& node, bool& changed) -> LSTATUS {
    RegKeyNode* parent = Walk(node, parts);
    const RegKeyNode* target = parent ? parent->FindSubkey(last) : nullptr;
    if (target == nullptr) return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys can go; its values do not prevent it.
    if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->RemoveSubkey(last);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, std::string_view value_name) {
  return WriteKey(key, KEY_SET_VALUE, [&](RegKeyNode& node, bool& changed) -> LSTATUS {
    if (!node.RemoveValue(value_name)) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

// With no buffer it reports just the size. With one that is too small it copies nothing and gives
// the needed size: a value of 10 bytes and room for 4 yield ERROR_MORE_DATA and 10. The type is
// filled in both cases.
LSTATUS RegQueryValueExW(HKEY key, std::string_view value_name, DWORD* type, std::uint8_t* data, DWORD* data_size) {
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> LSTATUS {
    const RegValue* v = node.FindValue(value_name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    const DWORD size = static_cast<DWORD>(v->data.size());
    if (data == nullptr) {
      if (data_size) *data_size = size;
      return ERROR_SUCCESS;
    }
    if (*data_size < size) {
      *data_size = size;
      return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (size > 0) std::memcpy(data, v->data.data(), size);
    *data_size = size;
    return ERROR_SUCCESS;
  });
}

// Copies the whole value in one read, so the caller needs no size query first and the value cannot
// change between two calls.
LSTATUS RegQueryValueBytes(HKEY key, std::string_view value_name, DWORD* type, std::vector<std::uint8_t>* data) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> LSTATUS {
    const RegValue* v = node.FindValue(value_name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (data) *data = v->data;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExW(HKEY key, std::string_view value_name, DWORD type, const std::uint8_t* data, DWORD data_size) {
  if (!Storable(value_name) || (data == nullptr && data_size != 0)) return ERROR_INVALID_PARAMETER;
  // The caller's bytes are copied before the store is entered; null with size 0 gives an empty
  // value.
  std::vector<std::uint8_t> bytes(data, data + data_size);
  return WriteKey(key, KEY_SET_VALUE, [&](RegKeyNode& node, bool& changed) -> LSTATUS {
    const RegValue* old = node.FindValue(value_name);
    if (old != nullptr && old->type == type && old->data == bytes) return ERROR_SUCCESS;  // nothing to write
    node.SetValue(value_name, type, std::move(bytes));
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Sets the values in a single store write. Names are checked beforehand, so one bad name means
// nothing is written.
LSTATUS RegSetValuesW(HKEY key, const std::vector<RegValue>& values) {
  for (const RegValue& v : values) {
    if (!Storable(v.name)) return ERROR_INVALID_PARAMETER;
  }
  return WriteKey(key, KEY_SET_VALUE, [&](RegKeyNode& node, bool& changed) -> LSTATUS {
    for (const RegValue& v : values) {
      // Looked up afresh for each value, so when a name occurs twice in the list the later entry
      // replaces the earlier one.
      const RegValue* old = node.FindValue(v.name);
      if (old != nullptr && old->type == v.type && old->data == v.data) continue;
      node.SetValue(v.name, v.type, v.data);
      changed = true;
    }
    return ERROR_SUCCESS;
  });
}

// Nothing is remembered between calls: the index counts in the list as it is now, so keys added or
// removed during an enumeration can shift what it names.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, std::string* name) {
  return ReadKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const RegKeyNode& node) -> LSTATUS {
    if (index >= node.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    if (name) *name = node.subkeys[index]->name;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<std::uint8_t>* data) {
  return ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> LSTATUS {
    if (index >= node.values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& v = node.values[index];
    if (name) *name = v.name;
    if (type) *type = v.type;
    if (data) *data = v.data;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, REG_KEY_INFO* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey open;
  // Resolved here only to reach the store for its time; ReadKey resolves the handle again and
  // checks the rights.
  LSTATUS rc = Resolve(key, open);
  if (rc != 0) return rc;
  // Filled locally and copied out at the end, so a failed call leaves `info` untouched.
  REG_KEY_INFO out;
  rc = ReadKey(key, KEY_QUERY_VALUE, [&](const RegKeyNode& node) -> LSTATUS {
    out.cSubKeys = static_cast<DWORD>(node.subkeys.size());
    out.cValues = static_cast<DWORD>(node.values.size());
    // Name lengths count UTF-16 units, while the longest value below is in bytes.
    for (const auto& sub : node.subkeys)
      out.cbMaxSubKeyLen = std::max<DWORD>(out.cbMaxSubKeyLen, static_cast<DWORD>(Utf16Length(sub->name)));
    for (const RegValue& v : node.values) {
      out.cbMaxValueNameLen = std::max<DWORD>(out.cbMaxValueNameLen, static_cast<DWORD>(Utf16Length(v.name)));
      out.cbMaxValueLen = std::max<DWORD>(out.cbMaxValueLen, static_cast<DWORD>(v.data.size()));
    }
    return ERROR_SUCCESS;
  });
  if (rc != 0) return rc;
  // The time belongs to the store as a whole, so a write to another key of the same store changes
  // it too.
  out.ftLastWriteTime = open.store->LastWriteTime();
  *info = out;
  return ERROR_SUCCESS;
}

// Only validates the handle; no store call is made.
LSTATUS RegFlushKey(HKEY key) {
  OpenKey open;
  return Resolve(key, open);
}

// The path starts below the root and is empty for a predefined key. The parts a and b give a\b.
LSTATUS RegGetKeyPath(HKEY key, HKEY* root, std::string* path) {
  OpenKey open;
  const LSTATUS rc = Resolve(key, open);
  if (rc != 0) return rc;
  if (root) *root = open.root;
  if (path) {
    path->clear();
    for (const std::string& part : open.path) {
      if (!path->empty()) *path += '\\';
      *path += part;
    }
  }
  return ERROR_SUCCESS;
}

// Accepts any open key and answers for the whole store that holds it.
LSTATUS RegStoreStatus(HKEY root, std::string* message) {
  OpenKey open;
  const LSTATUS rc = Resolve(root, open);
  if (rc != 0) return rc;
  return static_cast<LSTATUS>(open.store->Status(message));
}

LSTATUS RegLoadKeyW(HKEY, std::string_view, std::string_view) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegUnLoadKeyW(HKEY, std::string_view) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegSaveKeyW(HKEY, std::string_view) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegRestoreKeyW(HKEY, std::string_view, DWORD) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegReplaceKeyW(HKEY, std::string_view, std::string_view, std::string_view) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegConnectRegistryW(std::string_view, HKEY, HKEY* result) {
  // Cleared so that a caller ignoring the error does not go on with an old handle.
  if (result) *result = 0;
  return ERROR_NOT_SUPPORTED;
}

}  // namespace twp::platform::win
