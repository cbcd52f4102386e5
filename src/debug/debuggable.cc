/*
 * Routes a text command down a tree of registered objects and builds the text reply.
 * TakeDebugAction takes one component off the selector, finds the child in the registries and
 * passes the rest to that child's own TakeDebugAction, until an empty selector or "this" is left
 * and the action is looked up. Dumping descends through the same entry point, so a child makes its
 * registrations before its state is read. The parent links set on the way down are the path
 * NotifyStateChanged takes back up.
 */
#include "debug/debuggable.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace android {
namespace {

constexpr unsigned kMaxIndent = 80;
// Dumps longer than this many lines name the object at their closing brace.
constexpr size_t kLongDumpLines = 30;
// Largest bracket text read as a position rather than a key.
constexpr long kMaxIndex = 32767;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Spaces(unsigned n) { return std::string(std::min(n, kMaxIndent), ' '); }

// The text read as C atoi reads it (leading blanks, optional sign, the digits
// that follow; 0 without any), saturated to the int range instead of
// overflowing.
int LeadingInt(const std::string& text) {
  // strtoll stops at its own limits on overflow, and the clamp then brings the result into int.
  // "12abc" reads as 12.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// True for "0" and for digits without a leading zero whose value is at most
// kMaxIndex: the texts that printing such a number gives back.
bool IsCanonicalIndex(const std::string& text, long* index) {
  // Five characters cover the largest index and keep strtol below from overflowing. "32768" passes
  // this test but fails the kMaxIndex one, so it is treated as a key.
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (text.size() > 1 && text[0] == '0') return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > kMaxIndex) return false;
  *index = v;
  return true;
}

}  // namespace

std::pair<std::string, std::string> Debuggable::GetObjectsFromSelector(
    const std::string& selector) {
  const size_t dot = selector.find('.');
  if (dot == std::string::npos) return {selector, std::string()};
  return {selector.substr(0, dot), selector.substr(dot + 1)};
}

std::string Debuggable::TakeDebugAction(const std::string& name, const std::string& selector,
                                        const std::string& action,
                                        const std::vector<std::string>& args, Debuggable* parent) {
  // Registration waits for the first command because a constructor could not reach a derived
  // OnDebugRegister. The flag is set first, so a command issued from within OnDebugRegister does
  // not register again. With the built-ins already in place, a derived class can replace one by
  // assigning to the same name.
  if (!registered_) {
    registered_ = true;
    RegisterBuiltinActions();
    OnDebugRegister();
  }
  parent_ = parent;

  if (selector.empty() || selector == "this") {
    auto it = actions_.find(action);
    if (it == actions_.end()) return "unknown action " + action + " for " + name;
    return it->second(name, args);
  }

  // The split ignores brackets: "box[a.b]" yields the head "box[a" and ends as an invalid name. An
  // element whose key contains '.' can still be reached by its position.
  auto [head, rest] = GetObjectsFromSelector(selector);
  while (head == "this") std::tie(head, rest) = GetObjectsFromSelector(rest);

  std::string key;
  bool has_index = false;
  long index = 0;
  const size_t open = head.find('[');
  if (open != std::string::npos) {
    if (head.back() != ']') return "invalid name " + head;
    // The bound leaves out the final ']', so "box[ 12 ]" gives the key "12".
    for (size_t i = open + 1; i + 1 < head.size(); ++i) {
      if (!IsSpace(head[i])) key.push_back(head[i]);
    }
    if (key.empty()) return "no key or index specified in []";
    has_index = IsCanonicalIndex(key, &index);
    head.resize(open);
  } else if (containers_.count(head) != 0) {
    // The dotted form takes its key from the next component and leaves has_index false: "box.2"
    // asks for the key "2", while "box[2]" asks for the third listed key. A bare "box" leaves the
    // key empty and falls through to the registry lookups below.
    std::tie(key, rest) = GetObjectsFromSelector(rest);
  }

  if (!key.empty()) {
    auto it = containers_.find(head);
    if (it == containers_.end()) return "unknown subobject " + head + " for " + name;
    if (has_index) {
      // A position is translated into the key listed there, so the element is addressed and named
      // by its real key. With keys a, b and c, "box[2]" becomes "c" and "box[3]" exceeds the size.
      const std::vector<std::string> keys = it->second.key_lister();
      if (static_cast<size_t>(index) >= keys.size()) return key + " exceeding size of " + head;
      key = keys[static_cast<size_t>(index)];
    }
    Debuggable* element = it->second.element_getter(key);
    if (element == nullptr) return "key " + key + " not found in " + head;
    return element->TakeDebugAction(key, rest, action, args, this);
  }

  // For a name present in several registries, a bare selector prefers the sub-object, then the
  // getter, then the container. A selector that supplies a key has already gone to the container
  // above.
  if (auto it = sub_objects_.find(head); it != sub_objects_.end()) {
    return it->second->TakeDebugAction(head, rest, action, args, this);
  }
  if (auto it = getters_.find(head); it != getters_.end()) {
    Debuggable* child = it->second();
    if (child == nullptr) return head + " not found";
    return child->TakeDebugAction(head, rest, action, args, this);
  }
  if (auto it = containers_.find(head); it != containers_.end()) {
    if (action != "List") return "action " + action + " not support on container " + head;
    std::string reply = head + "[";
    for (const std::string& k : it->second.key_lister()) reply += k + ",";
    return reply + "]";
  }
  return "unknown subobject " + head + " for " + name;
}

std::string Debuggable::DumpState(unsigned /*indent*/) const { return std::string(); }

void Debuggable::NotifyStateChanged() {
  if (parent_ != nullptr) parent_->NotifyStateChanged();
}

void Debuggable::RegisterBuiltinActions() {
  actions_["List"] = [this](const std::string& name, const std::vector<std::string>& args) {
    return ListSubObject(name, args);
  };
  actions_["Dump"] = [this](const std::string& name, const std::vector<std::string>& args) {
    return DumpThisObject(name, args);
  };
  actions_["Action"] = [this](const std::string& name, const std::vector<std::string>& args) {
    return ShowActionOfThisObject(name, args);
  };
}

void Debuggable::RegisterDebuggableContainer(const std::string& name, KeyLister key_lister,
                                             ElementGetter element_getter) {
  // emplace keeps an existing entry, so the old one has to be erased first for the new callables
  // to take effect.
  containers_.erase(name);
  containers_.emplace(name, ContainerAccessor{std::move(key_lister), std::move(element_getter)});
}

std::string Debuggable::ListSubObject(const std::string& name,
                                      const std::vector<std::string>& /*args*/) const {
  // Only registered names are read; no getter or key lister runs, so a child that is currently
  // absent is listed too.
  std::string out = name + ":{";
  for (const auto& [child, _] : sub_objects_) out += child + ":{} ";
  for (const auto& [child, _] : getters_) out += child + ":{} ";
  for (const auto& [child, _] : containers_) out += child + ":[] ";
  return out + "}\n";
}

std::string Debuggable::ShowActionOfThisObject(const std::string& /*name*/,
                                               const std::vector<std::string>& /*args*/) const {
  std::string out = "actions:[";
  for (const auto& [action, _] : actions_) out += action + " ";
  return out + "]\n";
}

std::string Debuggable::DumpThisObject(const std::string& name,
                                       const std::vector<std::string>& args) const {
  bool brief = false;
  unsigned indent = 0;
  // The first non-zero "-spaces" value wins, and a "-spaces" without a value after it is ignored.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-brief") brief = true;
    if (args[i] == "-spaces" && i + 1 < args.size() && indent == 0) {
      indent = static_cast<unsigned>(LeadingInt(args[i + 1]));
    }
  }
  // Capping comes before the additions below, which could otherwise wrap: "-spaces -1" converts to
  // 4294967295, and adding 2 to that would give 1. Here it becomes 80.
  indent = std::min(indent, kMaxIndent);

  std::string out = Spaces(indent) + name + ":{\n";
  const std::string state = DumpState(indent);
  if (!state.empty()) out += Spaces(indent + 2) + state + "\n";
  if (!brief) {
    const std::vector<std::string> child_args{"-spaces", std::to_string(indent + 2)};
    auto dump_child = [&](const std::string& child_name, Debuggable* child) {
      if (child == nullptr) {
        out += Spaces(indent + 2) + child_name + ":{}\n";
      } else {
        // Going through the virtual TakeDebugAction lets an override that locks cover the dump as
        // well. The null parent replaces the child's recorded link until a later command reaches
        // it through its parent.
        out += child->TakeDebugAction(child_name, "this", "Dump", child_args, nullptr);
      }
    };
    for (const auto& [child_name, child] : sub_objects_) dump_child(child_name, child);
    for (const auto& [child_name, getter] : getters_) dump_child(child_name, getter());

    // Elements sit two columns deeper than their container's own line, hence 4 rather than 2.
    const std::vector<std::string> element_args{"-spaces", std::to_string(indent + 4)};
    for (const auto& [box, accessor] : containers_) {
      out += Spaces(indent + 2) + box + ":[\n";
      for (const std::string& key : accessor.key_lister()) {
        Debuggable* element = accessor.element_getter(key);
        if (element == nullptr) {
          out += Spaces(indent + 4) + key + ":{}\n";
        } else {
          out += element->TakeDebugAction(key, "this", "Dump", element_args, nullptr);
        }
      }
      out += Spaces(indent + 2) + "] /* " + box + " */\n";
    }
  }

  // Counted before the closing brace is added, with the opening line included: 30 lines leave the
  // brace plain, 31 add the name.
  const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  out += Spaces(indent) + "}";
  if (lines > kLongDumpLines) out += " /* " + name + " */";
  return out + "\n";
}

std::string Debuggable::PreprocessStringBeforeDump(const std::string& s) const {
  if (s.empty()) return "EMPTY";
  auto special = [](char c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || IsSpace(c);
  };
  // Vertical tab and form feed alone do not call for escaping, but are
  // escaped with the rest once anything else does.
  const bool needs_escape =
      std::any_of(s.begin(), s.end(), [&](char c) { return special(c) && c != '\v' && c != '\f'; });
  // A text such as "a:b" goes on and becomes "a\:b"; one without such characters is returned
  // unchanged.
  if (!needs_escape) return s;
  std::string out;
  // Twice the length is the worst case, with each character escaped.
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace android
