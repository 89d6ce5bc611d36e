// The machine-wide registry tree behind registry_store.h.
#include "emu/kernel/registry_store.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "emu/kernel/machine.h"

namespace emu {

// Folds one UTF-16 unit by range arithmetic, so it needs no locale and maps one unit to one unit,
// which lets names be compared position by position. A unit outside the listed ranges comes back
// unchanged, and so does either half of a surrogate pair. Key lookup and value lookup both rest on
// this mapping, so a change here changes which names count as equal.
char16_t UpcaseUnicodeChar(char16_t c) {
  if (c < u'a') return c;
  if (c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xB5) return c;
  if (c == 0xB5) return 0x39C;
  // 0xF7 is the division sign, which sits among the lowercase letters but has no uppercase
  // partner. 0xFF is handled separately because its uppercase form lies outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs upper/lower, odd member lower, with the one shifted run.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  // In this run the uppercase letter is the odd one: 0x13A folds to 0x139, while 0x139 stays as it
  // is.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : static_cast<char16_t>(c - 1);
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  if (c == 0x17A || c == 0x17C || c == 0x17E) return static_cast<char16_t>(c - 1);
  // Greek.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  // Final sigma folds to the same capital as ordinary sigma (0x3C3 - 0x20 = 0x3A3), so the two
  // compare equal. The range above has to skip it, since subtracting 0x20 would give 0x3A2.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c >= 0x460 && c <= 0x481) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0x48A && c <= 0x4BF) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);  // fullwidth
  return c;
}

// Comparing lengths first is sound because folding keeps the number of units, and it also keeps
// b[i] in range.
bool EqualNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpcaseUnicodeChar(a[i]) != UpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

namespace {

// This limit applies to a single path component, not to the whole path. Split enforces it.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Builds the map key for Node::children. Insertion, lookup and removal must all go through it, or
// a key stored under one spelling would not be found under another.
std::u16string Folded(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = UpcaseUnicodeChar(c);
  return out;
}

// One registry key. A parent owns its children through the map, so erasing a map entry destroys
// that whole subtree. Raw Node pointers held elsewhere, in live_ or in locals, do not keep a node
// alive.
struct Node {
  uint64_t id = 0;
  // Keeps the spelling used at creation. Enumeration and PathOf report this form, not the folded
  // one.
  std::u16string name;
  Node* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name
  // Kept in insertion order and searched linearly. The index given to EnumerateValue is a position
  // in this vector.
  std::vector<RegValue> values;
  bool isVolatile = false;
  // Inherited by every key created below, and makes such a key volatile even when the caller did
  // not ask for it. With isVolatile alone, a request for a non-volatile child is refused instead.
  bool volatileHive = false;
  // A value from the store's counter, not a clock time: a larger stamp means a later change.
  // Setting or deleting a value, or adding or removing a direct subkey, advances it.
  int64_t stamp = 0;
};

class Store {
 public:
  Store() { Reset(); }

  // The methods of Store do not lock. The registry functions take this mutex before using the
  // store and hold it for as long as they use a Node pointer. It is not recursive, so a function
  // holding it must not call another one that locks.
  std::mutex mutex;

  // Leaves a bare root with nothing below it. live_ is cleared first because replacing root_
  // destroys the nodes it points to. The id and stamp counters carry on, so a RegKey from the old
  // tree finds nothing in the new one.
  void Reset() {
    live_.clear();
    root_ = std::make_unique<Node>();
    root_->name = u"Registry";
    root_->id = NextId();
    live_[root_->id] = root_.get();
  }

  Node* Root() { return root_.get(); }

  // Turns a handle into a node through the id table, so a handle to a deleted key gives null
  // rather than a dangling pointer.
  Node* Find(RegKey key) {
    auto it = live_.find(key.id);
    return it == live_.end() ? nullptr : it->second;
  }

  // Splits a path into components; false when a component is empty or too long.
  static bool Split(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
      size_t end = path.find(u'\\', start);
      std::u16string_view part =
          path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos
                                                              : end - start);
      if (part.empty() || part.size() > kMaxKeyNameChars) return false;
      parts->push_back(part);
      if (end == std::u16string_view::npos) return true;
      start = end + 1;
    }
  }

  // Resolves base + path into the starting node and the remaining components.
  RegStatus Start(RegKey base, std::u16string_view path, Node** start,
                  std::vector<std::u16string_view>* parts) {
    // With a base key the path is relative and must not begin with a backslash; an empty one names
    // the base itself. Without a base the path must be absolute and begin with the Registry
    // component.
    if (base) {
      Node* node = Find(base);
      if (!node) return RegStatus::KeyDeleted;
      if (!path.empty() && path.front() == u'\\') return RegStatus::InvalidName;
      if (!Split(path, parts)) return RegStatus::InvalidName;
      *start = node;
      return RegStatus::Ok;
    }
    if (path.empty() || path.front() != u'\\') return RegStatus::InvalidName;
    // A lone backslash splits into no parts, so it is refused here before parts[0] is read.
    if (!Split(path.substr(1), parts) || parts->empty()) return RegStatus::InvalidName;
    if (!EqualNamesIgnoringCase((*parts)[0], u"Registry")) return RegStatus::NotFound;
    // The root node already stands for this component. Dropping it lets callers walk the remaining
    // parts as children of the start node.
    parts->erase(parts->begin());
    *start = root_.get();
    return RegStatus::Ok;
  }

  static Node* Child(Node* node, std::u16string_view name) {
    auto it = node->children.find(Folded(name));
    return it == node->children.end() ? nullptr : it->second.get();
  }

  RegStatus Open(RegKey base, std::u16string_view path, Node** out) {
    Node* node = nullptr;
    std::vector<std::u16string_view> parts;
    RegStatus s = Start(base, path, &node, &parts);
    if (s != RegStatus::Ok) return s;
    for (auto part : parts) {
      node = Child(node, part);
      if (!node) return RegStatus::NotFound;
    }
    *out = node;
    return RegStatus::Ok;
  }

  // Walks the path like Open and adds what is missing. If the last key already exists it is
  // returned unchanged and options.isVolatile has no effect on it. Errors can arise only before
  // the first new node is added, because later new nodes inherit a volatility that satisfies the
  // check, so a failed call leaves the tree as it was.
  RegStatus Create(RegKey base, std::u16string_view path, const RegCreateOptions& options,
                   Node** out, bool* created) {
    Node* node = nullptr;
    std::vector<std::u16string_view> parts;
    RegStatus s = Start(base, path, &node, &parts);
    if (s != RegStatus::Ok) return s;
    bool made = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      Node* child = Child(node, parts[i]);
      if (!child) {
        bool last = i + 1 == parts.size();
        if (!last && !options.createIntermediate) return RegStatus::PathNotFound;
        // The request covers intermediate keys too: creating A\B\C as volatile with A and B
        // missing makes all three volatile.
        bool wantVolatile = options.isVolatile || node->volatileHive;
        // Keeps the rule that nothing below a volatile key is non-volatile. SnapshotInto depends
        // on it when it skips a volatile key together with its subtree.
        if (node->isVolatile && !wantVolatile) return RegStatus::ChildMustBeVolatile;
        auto fresh = std::make_unique<Node>();
        fresh->id = NextId();
        fresh->name = std::u16string(parts[i]);
        fresh->parent = node;
        fresh->isVolatile = wantVolatile;
        fresh->volatileHive = node->volatileHive;
        fresh->stamp = NextStamp();
        child = fresh.get();
        // Both registrations are needed: live_ serves lookup by handle, the children map holds
        // ownership and serves lookup by name.
        live_[child->id] = child;
        node->children[Folded(parts[i])] = std::move(fresh);
        node->stamp = NextStamp();
        // Reports only whether the final component is new; creating intermediate keys does not
        // count by itself.
        made = last;
      }
      node = child;
    }
    *out = node;
    if (created) *created = made;
    return RegStatus::Ok;
  }

  // Covers the root and its direct children, such as \Registry\Machine. Both delete functions
  // refuse these, which also means Unlink is not called on the root, whose parent is null.
  bool IsRootKey(const Node* node) const {
    return node == root_.get() || node->parent == root_.get();
  }

  // Removes a node with everything below it. Forget must run first, while the subtree can still be
  // walked, or live_ would keep pointers to destroyed nodes. The parent is read before the erase
  // for the same reason.
  void Unlink(Node* node) {
    Forget(node);
    Node* parent = node->parent;
    parent->children.erase(Folded(node->name));  // destroys node
    parent->stamp = NextStamp();
  }

  // Collects names from the node up to the root, then writes them in reverse with a backslash
  // before each one, giving for example \Registry\Machine\SOFTWARE.
  static std::u16string PathOf(const Node* node) {
    std::vector<const Node*> chain;
    for (; node; node = node->parent) chain.push_back(node);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path += u'\\';
      path += (*it)->name;
    }
    return path;
  }

  // Returns a pointer into the values vector, which adding or erasing a value may invalidate. Use
  // it before changing the list.
  static RegValue* FindValue(Node* node, std::u16string_view name) {
    for (auto& v : node->values) {
      if (EqualNamesIgnoringCase(v.name, name)) return &v;
    }
    return nullptr;
  }

  void Touch(Node* node) { node->stamp = NextStamp(); }

 private:
  // Drops the ids of the whole subtree, so handles to descendants also go stale.
  void Forget(Node* node) {
    live_.erase(node->id);
    for (auto& [_, child] : node->children) Forget(child.get());
  }
  uint64_t NextId() { return ++nextId_; }
  int64_t NextStamp() { return ++nextStamp_; }

  std::unique_ptr<Node> root_;
  std::unordered_map<uint64_t, Node*> live_;
  uint64_t nextId_ = 0;  // never reused, so a stale RegKey never names a new key
  int64_t nextStamp_ = 0;
};

// Built on first use, which C++ makes thread-safe. At that point the tree holds only the root; the
// standard keys come from ResetToInitialTree.
Store& TheStore() {
  static Store store;
  return store;
}

RegKey KeyOf(const Node* node) { return RegKey{node->id}; }

// Emits a parent before its children, and siblings in order of their folded names. Skipping a
// volatile key loses no permanent data, since Create allows only volatile keys below it. The
// caller must hold the store's mutex.
void SnapshotInto(const Node* node, bool includeVolatile, std::vector<RegKeySnapshot>* out) {
  if (node->isVolatile && !includeVolatile) return;
  out->push_back(RegKeySnapshot{Store::PathOf(node), node->values});
  for (auto& [_, child] : node->children) SnapshotInto(child.get(), includeVolatile, out);
}

}  // namespace

std::string_view RegStatusName(RegStatus status) {
  switch (status) {
    case RegStatus::Ok: return "ok";
    case RegStatus::NotFound: return "not found";
    case RegStatus::PathNotFound: return "path not found";
    case RegStatus::KeyDeleted: return "key deleted";
    case RegStatus::HasSubkeys: return "key has subkeys";
    case RegStatus::ChildMustBeVolatile: return "child must be volatile";
    case RegStatus::InvalidName: return "invalid name";
    case RegStatus::NoMoreEntries: return "no more entries";
    case RegStatus::AccessDenied: return "access denied";
  }
  // Reached only for a number that matches no case. The switch has no default, so a compiler that
  // checks enum coverage can point out a status added later but not listed.
  return "unknown";
}

namespace registry {

RegStatus OpenKey(RegKey base, std::u16string_view path, RegKey* out) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = nullptr;
  RegStatus st = s.Open(base, path, &node);
  if (st == RegStatus::Ok) *out = KeyOf(node);
  return st;
}

// An existing key is opened and counts as success. On failure neither out nor created is written.
RegStatus CreateKey(RegKey base, std::u16string_view path, const RegCreateOptions& options,
                    RegKey* out, bool* created) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = nullptr;
  RegStatus st = s.Create(base, path, options, &node, created);
  if (st == RegStatus::Ok) *out = KeyOf(node);
  return st;
}

// Deletes only a key without subkeys. Every copy of the handle then yields KeyDeleted, as do later
// calls with it.
RegStatus DeleteKey(RegKey key) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  if (s.IsRootKey(node)) return RegStatus::AccessDenied;
  if (!node->children.empty()) return RegStatus::HasSubkeys;
  s.Unlink(node);
  return RegStatus::Ok;
}

// Unlike DeleteKey, removes the key with all its descendants in one step under the lock.
RegStatus DeleteTree(std::u16string_view absolutePath) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = nullptr;
  RegStatus st = s.Open(RegKey{}, absolutePath, &node);
  if (st != RegStatus::Ok) return st;
  if (s.IsRootKey(node)) return RegStatus::AccessDenied;
  s.Unlink(node);
  return RegStatus::Ok;
}

// Counts and maxima cover direct subkeys and values only. Names are measured in UTF-16 units
// without a terminator, data in bytes.
RegStatus QueryKeyInfo(RegKey key, RegKeyInfo* out) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  RegKeyInfo info;
  info.name = node->name;
  info.path = Store::PathOf(node);
  info.subkeyCount = node->children.size();
  info.valueCount = node->values.size();
  for (auto& [_, child] : node->children) {
    info.maxSubkeyNameChars = std::max(info.maxSubkeyNameChars, child->name.size());
  }
  for (auto& v : node->values) {
    info.maxValueNameChars = std::max(info.maxValueNameChars, v.name.size());
    info.maxValueDataBytes = std::max(info.maxValueDataBytes, v.data.size());
  }
  info.lastWriteStamp = node->stamp;
  info.isVolatile = node->isVolatile;
  *out = std::move(info);
  return RegStatus::Ok;
}

// The index is a position in folded-name order, so adding or deleting a subkey between calls
// shifts later ones. Each call steps through the map from the start, so its cost grows with the
// index.
RegStatus EnumerateSubkey(RegKey key, size_t index, std::u16string* name) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  if (index >= node->children.size()) return RegStatus::NoMoreEntries;
  auto it = node->children.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  *name = it->second->name;
  return RegStatus::Ok;
}

RegStatus SetValue(RegKey key, std::u16string_view name, uint32_t type,
                   std::span<const uint8_t> data) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  if (name.size() > kMaxValueNameChars) return RegStatus::InvalidName;
  if (RegValue* v = Store::FindValue(node, name)) {
    // An existing value keeps its name's case and its place in enumeration order.
    v->type = type;
    v->data.assign(data.begin(), data.end());
  } else {
    node->values.push_back(RegValue{std::u16string(name), type, {data.begin(), data.end()}});
  }
  // The stamp advances even when the new type and data equal the old ones.
  s.Touch(node);
  return RegStatus::Ok;
}

RegStatus QueryValue(RegKey key, std::u16string_view name, RegValue* out) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  RegValue* v = Store::FindValue(node, name);
  if (!v) return RegStatus::NotFound;
  *out = *v;
  return RegStatus::Ok;
}

RegStatus DeleteValue(RegKey key, std::u16string_view name) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  auto it = std::find_if(node->values.begin(), node->values.end(),
                         [&](const RegValue& v) { return EqualNamesIgnoringCase(v.name, name); });
  if (it == node->values.end()) return RegStatus::NotFound;
  node->values.erase(it);
  s.Touch(node);
  return RegStatus::Ok;
}

RegStatus EnumerateValue(RegKey key, size_t index, RegValue* out) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = s.Find(key);
  if (!node) return RegStatus::KeyDeleted;
  if (index >= node->values.size()) return RegStatus::NoMoreEntries;
  *out = node->values[index];
  return RegStatus::Ok;
}

// A malformed path gives false, just like a missing key.
bool KeyExists(std::u16string_view absolutePath) {
  RegKey key;
  return OpenKey(RegKey{}, absolutePath, &key) == RegStatus::Ok;
}

// A missing key and a missing value both give nullopt. The returned value is a copy made while the
// lock is still held.
std::optional<RegValue> ReadValue(std::u16string_view absolutePath, std::u16string_view name) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  Node* node = nullptr;
  if (s.Open(RegKey{}, absolutePath, &node) != RegStatus::Ok) return std::nullopt;
  RegValue* v = Store::FindValue(node, name);
  if (!v) return std::nullopt;
  return *v;
}

// CreateKey and SetValue each take the lock themselves, so it is not held between them; if the key
// is deleted in between, the result is KeyDeleted. Keys created on the way stay even when SetValue
// then refuses the name.
RegStatus WriteValue(std::u16string_view absolutePath, std::u16string_view name, uint32_t type,
                     std::span<const uint8_t> data) {
  RegKey key;
  RegCreateOptions options;
  options.createIntermediate = true;
  RegStatus st = CreateKey(RegKey{}, absolutePath, options, &key);
  if (st != RegStatus::Ok) return st;
  return SetValue(key, name, type, data);
}

RegStatus RemoveValue(std::u16string_view absolutePath, std::u16string_view name) {
  RegKey key;
  RegStatus st = OpenKey(RegKey{}, absolutePath, &key);
  if (st != RegStatus::Ok) return st;
  return DeleteValue(key, name);
}

// An unknown path gives an empty list, and so does a volatile starting key when includeVolatile is
// false.
std::vector<RegKeySnapshot> Snapshot(std::u16string_view absolutePath, bool includeVolatile) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  std::vector<RegKeySnapshot> out;
  Node* node = nullptr;
  if (s.Open(RegKey{}, absolutePath, &node) == RegStatus::Ok) {
    SnapshotInto(node, includeVolatile, &out);
  }
  return out;
}

void ResetToInitialTree() {
  Store& s = TheStore();
  {
    // The inner scope releases the mutex before WriteValue below, which locks it again and would
    // otherwise deadlock.
    std::lock_guard lock(s.mutex);
    s.Reset();
    RegCreateOptions options;
    options.createIntermediate = true;
    Node* node = nullptr;
    for (std::u16string_view path : {
             u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter",
             u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
             u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
             u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
             u"\\Registry\\Machine\\SOFTWARE\\Classes",
             u"\\Registry\\User\\.DEFAULT",
         }) {
      s.Create(RegKey{}, path, options, &node, nullptr);
    }
    // The hardware hive is rebuilt at every boot: everything in it is volatile.
    RegCreateOptions hive;
    hive.isVolatile = true;
    s.Create(RegKey{}, u"\\Registry\\Machine\\HARDWARE", hive, &node, nullptr);
    // Must be set before DEVICEMAP is created, because Create copies the flag from the parent at
    // creation time. Otherwise a plain, non-volatile request below DEVICEMAP would fail with
    // ChildMustBeVolatile.
    node->volatileHive = true;
    s.Create(RegKey{}, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP", hive, &node, nullptr);
  }
  WriteValue(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
             u"CurrentVersion", reg_type::kSz, SzData(u"5.1"));
}

// ---- paths ------------------------------------------------------------------

namespace {

struct RootMapping {
  std::u16string_view longName;
  std::u16string_view shortName;
  std::u16string_view kernelPath;
  uintptr_t hkey;
};

// The mapping is purely textual and does not check that a key exists at the kernel path. Handles
// are stored in their 32-bit form.
constexpr RootMapping kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", u"\\Registry\\Machine", 0x80000002u},
    {u"HKEY_USERS", u"HKU", u"\\Registry\\User", 0x80000003u},
    {u"HKEY_CURRENT_USER", u"HKCU", u"\\Registry\\User\\.DEFAULT", 0x80000001u},
    {u"HKEY_CLASSES_ROOT", u"HKCR", u"\\Registry\\Machine\\Software\\Classes", 0x80000000u},
    {u"HKEY_CURRENT_CONFIG", u"HKCC",
     u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current", 0x80000005u},
};

// True when `path` is `prefix` or `prefix\...`; `rest` gets what follows (with
// its leading backslash).
bool HasPathPrefix(std::u16string_view path, std::u16string_view prefix,
                   std::u16string_view* rest) {
  if (path.size() < prefix.size()) return false;
  if (!EqualNamesIgnoringCase(path.substr(0, prefix.size()), prefix)) return false;
  std::u16string_view tail = path.substr(prefix.size());
  // The match must end at a component boundary, so \Registry\MachineX does not count as lying
  // under \Registry\Machine.
  if (!tail.empty() && tail.front() != u'\\') return false;
  *rest = tail;
  return true;
}

}  // namespace

// Replaces the root name and keeps the rest as written: HKLM\SOFTWARE becomes
// \Registry\Machine\SOFTWARE. A path with no known root gives nullopt.
std::optional<std::u16string> KernelPathFromUserPath(std::u16string_view userPath) {
  for (const auto& root : kRoots) {
    std::u16string_view rest;
    if (HasPathPrefix(userPath, root.longName, &rest) ||
        HasPathPrefix(userPath, root.shortName, &rest)) {
      return std::u16string(root.kernelPath) + std::u16string(rest);
    }
  }
  return std::nullopt;
}

std::optional<std::u16string> UserPathFromKernelPath(std::u16string_view kernelPath) {
  // The longest kernel prefix wins: CURRENT_USER before USERS, CLASSES_ROOT and
  // CURRENT_CONFIG before LOCAL_MACHINE.
  const RootMapping* best = nullptr;
  std::u16string_view bestRest;
  for (const auto& root : kRoots) {
    std::u16string_view rest;
    if (HasPathPrefix(kernelPath, root.kernelPath, &rest) &&
        (!best || root.kernelPath.size() > best->kernelPath.size())) {
      best = &root;
      bestRest = rest;
    }
  }
  if (!best) return std::nullopt;
  return std::u16string(best->longName) + std::u16string(bestRest);
}

std::optional<std::u16string> KernelPathOfPredefinedKey(uintptr_t hkey) {
  // The predefined handles are sign-extended LONGs: 0xFFFFFFFF80000002 on 64-bit.
  uint64_t value = hkey;
  uint64_t high = value >> 32;
  // Accepts the zero-extended and the sign-extended form; any other upper half cannot be a
  // predefined key. After this check comparing the low 32 bits is enough.
  if (high != 0 && high != 0xFFFFFFFFu) return std::nullopt;
  for (const auto& root : kRoots) {
    if (root.hkey == static_cast<uint32_t>(value)) return std::u16string(root.kernelPath);
  }
  return std::nullopt;
}

// ---- value data ---------------------------------------------------------------

namespace {
// Writes the low byte first, so the stored data does not depend on the host's byte order.
void AppendUnit(std::vector<uint8_t>* out, char16_t c) {
  out->push_back(static_cast<uint8_t>(c & 0xFF));
  out->push_back(static_cast<uint8_t>(c >> 8));
}
}  // namespace

// The terminator is part of the data: "5.1" gives (3 + 1) * 2 = 8 bytes.
std::vector<uint8_t> SzData(std::u16string_view text) {
  std::vector<uint8_t> out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) AppendUnit(&out, c);
  AppendUnit(&out, 0);
  return out;
}

// Each string gets its own terminator and one more ends the list: "a" and "b" take 4 + 4 + 2 = 10
// bytes, and an empty list takes 2. Strings should not be empty, since MultiSzOf takes an empty
// one as the end.
std::vector<uint8_t> MultiSzData(std::span<const std::u16string> strings) {
  std::vector<uint8_t> out;
  for (const auto& s : strings) {
    for (char16_t c : s) AppendUnit(&out, c);
    AppendUnit(&out, 0);
  }
  AppendUnit(&out, 0);
  return out;
}

std::vector<uint8_t> DwordData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> QwordData(uint64_t value) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// Stops at the first null unit but does not require one, so unterminated data reads to its end. A
// leftover odd byte is ignored.
std::u16string TextOf(std::span<const uint8_t> data) {
  std::u16string out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    out += c;
  }
  return out;
}

std::vector<std::u16string> MultiSzOf(std::span<const uint8_t> data) {
  std::vector<std::u16string> out;
  std::u16string current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c != 0) {
      current += c;
      continue;
    }
    if (current.empty()) break;  // the empty string ends the list
    out.push_back(std::move(current));
    current.clear();
  }
  // Keeps a last string that has no terminator.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<uint32_t> DwordOf(std::span<const uint8_t> data) {
  // Data of any other length is refused rather than truncated or padded.
  if (data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

std::optional<uint64_t> QwordOf(std::span<const uint8_t> data) {
  if (data.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // Starts at the highest byte, so data[0] ends up in the lowest place.
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
  return v;
}

// Decodes without failing: a byte that cannot start a sequence, a truncated sequence or a bad
// continuation byte becomes U+FFFD.
std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > utf8.size()) {
        // cp still holds U+FFFD here. Consuming one byte instead of the announced length lets the
        // bytes after it be decoded on their own.
        len = 1;
      } else {
        // Strips the length marker from the lead byte: 0xFF >> 3 keeps five bits for a two-byte
        // sequence, >> 4 keeps four for three bytes, and >> 5 keeps three for four bytes.
        cp = b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
          auto cb = static_cast<unsigned char>(utf8[i + k]);
          if ((cb & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = 1;
            break;
          }
          cp = (cp << 6) | (cb & 0x3F);
        }
      }
    }
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // U+1F600 leaves 0xF600: the upper ten bits are 0x3D, giving 0xD83D, and the lower ten are
      // 0x200, giving 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else if (cp > 0x10FFFF) {
      out += u'\uFFFD';
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string Utf8(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // Reverses the split in Utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra increment skips the low half just used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so U+FFFD is written in its
      // place.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // For example U+00E9 becomes 0xC3 0xA9: the upper bits, 3, go in the lead byte and the lower
      // six, 0x29, in the continuation byte.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace registry

void ResetRegistry() {
  registry::ResetToInitialTree();
  ForgetAllDeviceHardwareKeys();
}

}  // namespace emu
