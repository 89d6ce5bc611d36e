// The machine's device tree and the Enum registry keys of its nodes.
#include "emu/kernel/device_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "emu/kernel/registry_store.h"

namespace emu {
namespace {

// The test against this uses a greater-than comparison, so an ID of exactly 200 characters still
// passes.
constexpr size_t kMaxInstanceIdLength = 200;  // characters, without the terminator
constexpr std::string_view kEnumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::string_view kEnumUserRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::string_view kHardwareKeyName = "\\Device Parameters";
// A node's "Driver" value is appended to this as it stands, so the trailing backslash has to stay.
constexpr std::string_view kClassRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

struct TreeState {
  std::vector<DeviceNode> nodes;  // the root first, then in creation order
  // Starts at 1 because 0 is kNoDevInst. Handles are not reused within one tree, but a reset
  // starts the count over, so a handle kept across a reset may name another node.
  DevInst nextDevInst = 1;
};

// Guards the tree and is held across the registry calls that go with a change. It is not
// recursive: the public functions take it and then call EnsureRootLocked, so code already holding
// it must use the Locked helpers. The path builders below take no lock and can be called either
// way.
std::mutex treeLock;
TreeState tree;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // toupper is undefined for negative values other than EOF, which a plain char above
           // 0x7F may be, hence the casts.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::u16string Wide(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  // Each byte becomes one UTF-16 unit, with no UTF-8 decoding. Without the cast a signed char
  // would be sign-extended: 0xE9 would turn into 0xFFE9 instead of 0x00E9.
  for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
  return wide;
}

std::string FormatGuid(const GUID& g) {
  // The braced text takes 38 characters and a terminator, so 40 bytes hold it.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Enumerator\device\instance: three non-empty components of printable
// characters other than ','.
bool IsWellFormedInstanceId(std::string_view id) {
  if (id.empty() || id.size() > kMaxInstanceIdLength) return false;
  size_t separators = 0;
  // Starting as if a separator had just been seen makes a leading backslash count as an empty
  // component, so "\A\B" fails at its first character.
  char previous = '\\';
  for (char c : id) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ',') return false;
    if (c == '\\') {
      if (previous == '\\') return false;
      ++separators;
    }
    previous = c;
  }
  // "USB\X\1" ends with two separators and previous '1', and passes. "USB\X" has one separator,
  // and "USB\X\" ends on a backslash; both are refused.
  return separators == 2 && previous != '\\';
}

// Callers hold treeLock.
DeviceNode* FindLocked(DevInst devInst) {
  // The result points into the vector, so it holds only until a node is added or erased and must
  // not outlive the lock.
  for (DeviceNode& node : tree.nodes) {
    if (node.devInst == devInst) return &node;
  }
  return nullptr;
}

void ForgetDeviceKeysLocked() {
  for (const DeviceNode& node : tree.nodes) {
    if (node.physicalDeviceObject != nullptr) ForgetDeviceHardwareKey(node.physicalDeviceObject);
  }
}

// The tree belongs to the registry that holds its root key. A boot gives the
// machine a fresh registry, and with it a fresh tree: a tree whose root key has
// gone starts over.
void EnsureRootLocked() {
  std::u16string rootPath = Wide(EnumKeyPath(kRootInstanceId));
  if (!tree.nodes.empty()) {
    if (registry::KeyExists(rootPath)) return;
    // Has to come before the assignment below, since the nodes hold the device object pointers by
    // which the keys are forgotten.
    ForgetDeviceKeysLocked();
    tree = TreeState{};
  }
  // Built by hand because CreateDeviceNode would take treeLock again. The root keeps kNoDevInst as
  // its parent, and being pushed into an empty vector it is the front element that other functions
  // rely on.
  DeviceNode root;
  root.devInst = tree.nextDevInst++;
  root.instanceId = std::string(kRootInstanceId);
  root.enumerator = "HTREE";
  root.present = true;
  tree.nodes.push_back(root);
  RegKey rootKey;
  RegCreateOptions options;
  options.createIntermediate = true;
  // This key is what the KeyExists test above looks for on later calls; while it is absent, the
  // tree is taken as stale and rebuilt.
  registry::CreateKey(RegKey{}, rootPath, options, &rootKey);
}

void WriteSz(const std::u16string& path, std::u16string_view name, std::string_view text) {
  registry::WriteValue(path, name, reg_type::kSz, registry::SzData(Wide(text)));
}

void WriteNodeKeys(const DeviceNodeSpec& plan) {
  std::u16string path = Wide(EnumKeyPath(plan.instanceId));
  if (!plan.deviceDesc.empty()) WriteSz(path, u"DeviceDesc", plan.deviceDesc);
  if (!plan.hardwareIds.empty()) {
    std::vector<std::u16string> ids;
    for (const std::string& id : plan.hardwareIds) ids.push_back(Wide(id));
    registry::WriteValue(path, u"HardwareID", reg_type::kMultiSz, registry::MultiSzData(ids));
  }
  if (!plan.className.empty()) WriteSz(path, u"Class", plan.className);
  // Written for every node, unlike the values around it, which are left out when empty.
  WriteSz(path, u"ClassGUID", FormatGuid(plan.classGuid));
  if (!plan.service.empty()) WriteSz(path, u"Service", plan.service);
  RegKey hardwareKey;
  RegCreateOptions options;
  options.createIntermediate = true;
  registry::CreateKey(RegKey{}, Wide(HardwareKeyPath(plan.instanceId)), options, &hardwareKey);
}

// Tells the kernel's device-key service where the keys of a node's physical
// device object are: the hardware key, and the software key once setup gave the
// device one (its "Driver" value).
void RegisterDeviceKeysLocked(const DeviceNode& node) {
  if (node.physicalDeviceObject == nullptr) return;
  // Stays empty when "Driver" is absent, is not a REG_SZ or holds no text; the hardware key is
  // registered all the same.
  std::u16string driverPath;
  auto driver = registry::ReadValue(Wide(EnumKeyPath(node.instanceId)), u"Driver");
  if (driver && driver->type == reg_type::kSz) {
    std::u16string text = registry::TextOf(driver->data);
    if (!text.empty()) driverPath = Wide(kClassRoot) + text;
  }
  SetDeviceHardwareKey(node.physicalDeviceObject, Wide(HardwareKeyPath(node.instanceId)),
                       std::move(driverPath));
}

// Depth first, each node ahead of its descendants. A parent must already exist when its child is
// created and is not changed afterwards, so the recursion ends.
void CollectSubtreeLocked(DevInst devInst, std::vector<DevInst>& out) {
  out.push_back(devInst);
  for (const DeviceNode& node : tree.nodes) {
    if (node.parent == devInst && node.devInst != devInst) CollectSubtreeLocked(node.devInst, out);
  }
}

}  // namespace

void ResetDeviceTree() {
  std::lock_guard guard(treeLock);
  ForgetDeviceKeysLocked();
  tree = TreeState{};
  EnsureRootLocked();
}

DevInst RootDeviceNode() {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  return tree.nodes.front().devInst;
}

DevInst CreateDeviceNode(const DeviceNodeSpec& plan) {
  if (!IsWellFormedInstanceId(plan.instanceId)) return kNoDevInst;
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  for (const DeviceNode& node : tree.nodes) {
    if (EqualNoCase(node.instanceId, plan.instanceId)) return kNoDevInst;
  }
  DevInst parent = plan.parent == kNoDevInst ? tree.nodes.front().devInst : plan.parent;
  // An unknown parent is refused before a handle is used up or anything is written to the
  // registry.
  if (FindLocked(parent) == nullptr) return kNoDevInst;

  DeviceNode node;
  node.devInst = tree.nextDevInst++;
  node.instanceId = plan.instanceId;
  node.parent = parent;
  node.classGuid = plan.classGuid;
  node.className = plan.className;
  // The check at the top guarantees a backslash, so find succeeds: "USB\VID_1A2B&PID_0001\ORV123"
  // gives "USB".
  node.enumerator = plan.instanceId.substr(0, plan.instanceId.find('\\'));
  node.present = plan.present;
  WriteNodeKeys(plan);
  tree.nodes.push_back(node);
  return node.devInst;
}

bool RemoveDeviceNode(DevInst devInst) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  if (devInst == tree.nodes.front().devInst || FindLocked(devInst) == nullptr) return false;
  std::vector<DevInst> doomed;
  CollectSubtreeLocked(devInst, doomed);
  for (DevInst gone : doomed) {
    // Cannot be null here: the handles were collected under this same lock, and nodes are erased
    // only after the loop.
    DeviceNode* node = FindLocked(gone);
    if (node->physicalDeviceObject != nullptr) ForgetDeviceHardwareKey(node->physicalDeviceObject);
    // The software key goes with the device, as when setup removes one: a
    // class key left behind would be found taken by every later installation.
    auto driver = registry::ReadValue(Wide(EnumKeyPath(node->instanceId)), u"Driver");
    if (driver && driver->type == reg_type::kSz) {
      std::u16string text = registry::TextOf(driver->data);
      // With an empty text the path would be the class root itself, and the delete would take
      // every class's keys with it.
      if (!text.empty()) registry::DeleteTree(Wide(kClassRoot) + text);
    }
    // Must follow the read of "Driver", which is stored under this key.
    registry::DeleteTree(Wide(EnumKeyPath(node->instanceId)));
  }
  std::erase_if(tree.nodes, [&](const DeviceNode& node) {
    return std::find(doomed.begin(), doomed.end(), node.devInst) != doomed.end();
  });
  return true;
}

// Only the flag changes; the node, its registry keys and its device object stay.
bool SetPresent(DevInst devInst, bool present) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  DeviceNode* node = FindLocked(devInst);
  if (node == nullptr) return false;
  node->present = present;
  return true;
}

bool SetPhysicalDeviceObject(DevInst devInst, _DEVICE_OBJECT* physicalDeviceObject) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  DeviceNode* node = FindLocked(devInst);
  if (node == nullptr) return false;
  // Setting the same object again skips the forget and just registers its keys anew.
  if (node->physicalDeviceObject != nullptr && node->physicalDeviceObject != physicalDeviceObject) {
    ForgetDeviceHardwareKey(node->physicalDeviceObject);
  }
  node->physicalDeviceObject = physicalDeviceObject;
  RegisterDeviceKeysLocked(*node);
  return true;
}

void RefreshDeviceKeys(DevInst devInst) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  if (DeviceNode* node = FindLocked(devInst)) RegisterDeviceKeysLocked(*node);
}

std::optional<DeviceNode> GetDeviceNode(DevInst devInst) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  DeviceNode* node = FindLocked(devInst);
  if (node == nullptr) return std::nullopt;
  // Hands out a copy made under the lock, so later changes to the tree do not show in it.
  return *node;
}

std::optional<DeviceNode> FindByInstanceId(std::string_view instanceId) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  for (const DeviceNode& node : tree.nodes) {
    if (EqualNoCase(node.instanceId, instanceId)) return node;
  }
  return std::nullopt;
}

std::optional<DeviceNode> FindByPhysicalDeviceObject(const _DEVICE_OBJECT* physicalDeviceObject) {
  // Untied nodes store null, so a search for null would otherwise return the first of them.
  if (physicalDeviceObject == nullptr) return std::nullopt;
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  for (const DeviceNode& node : tree.nodes) {
    if (node.physicalDeviceObject == physicalDeviceObject) return node;
  }
  return std::nullopt;
}

std::optional<DevInst> Parent(DevInst devInst) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  DeviceNode* node = FindLocked(devInst);
  if (node == nullptr || node->parent == kNoDevInst) return std::nullopt;
  return node->parent;
}

std::vector<DevInst> Children(DevInst devInst) {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  std::vector<DevInst> children;
  for (const DeviceNode& node : tree.nodes) {
    // The second test matters for Children(kNoDevInst), which would otherwise list the root, whose
    // parent is kNoDevInst.
    if (node.parent == devInst && node.parent != kNoDevInst) children.push_back(node.devInst);
  }
  return children;
}

std::vector<DeviceNode> DeviceNodes() {
  std::lock_guard guard(treeLock);
  EnsureRootLocked();
  if (tree.nodes.size() <= 1) return {};
  // Skipping the first element relies on the root staying at index 0; erase_if keeps the order of
  // the remaining nodes.
  return std::vector<DeviceNode>(tree.nodes.begin() + 1, tree.nodes.end());
}

std::string EnumKeyPath(std::string_view instanceId) {
  return std::string(kEnumRoot) + std::string(instanceId);
}

std::string HardwareKeyPath(std::string_view instanceId) {
  return EnumKeyPath(instanceId) + std::string(kHardwareKeyName);
}

std::string EnumSubKey(std::string_view instanceId) {
  return std::string(kEnumUserRoot) + std::string(instanceId);
}

std::string HardwareSubKey(std::string_view instanceId) {
  return EnumSubKey(instanceId) + std::string(kHardwareKeyName);
}

std::string UsbDeviceInstanceId(uint16_t vendorId, uint16_t productId, std::string_view serial) {
  char identity[32];
  // The serial is appended unchecked. An empty one leaves a trailing backslash, which
  // CreateDeviceNode refuses.
  std::snprintf(identity, sizeof identity, "USB\\VID_%04X&PID_%04X\\", vendorId, productId);
  return identity + std::string(serial);
}

std::string UsbInterfaceInstanceId(uint16_t vendorId, uint16_t productId, uint8_t interfaceNumber,
                                   std::string_view parentInstanceId) {
  char identity[48];
  std::snprintf(identity, sizeof identity, "USB\\VID_%04X&PID_%04X&MI_%02X\\", vendorId, productId,
                interfaceNumber);
  char instance[8];
  // The interface number appears twice, both times in hexadecimal: interface 12 gives "MI_0C"
  // above and "&000C" here.
  std::snprintf(instance, sizeof instance, "&%04X", interfaceNumber);
  return identity + ParentIdPrefix(parentInstanceId) + instance;
}

std::string ParentIdPrefix(std::string_view parentInstanceId) {
  // FNV-1a over the parent's ID without regard to case: the same parent always
  // gives its functions the same prefix.
  uint32_t hash = 2166136261u;
  for (char c : parentInstanceId) {
    // Upper-casing matches the case-blind comparison of instance IDs, so two spellings of one
    // parent hash alike.
    hash ^= static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
    hash *= 16777619u;
  }
  char prefix[24];
  // The hash is printed without padding, at most eight digits, so the prefix varies in length but
  // never exceeds 12 characters.
  std::snprintf(prefix, sizeof prefix, "6&%x&0", hash);
  return prefix;
}

}  // namespace emu
