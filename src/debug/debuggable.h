// Text-command framework of objects that can be inspected and tuned at run
// time. Each object registers, under names, the objects below it (fixed
// sub-objects, getters of children that may be absent, containers of keyed
// children) and the actions it offers. A command names an object by a dotted
// selector resolved from a root downwards, names an action and carries
// argument strings; the reply is always text, never a status.
//
// Selector grammar, one component per object:
//   - "" or "this": the object itself; leading "this." components are skipped;
//   - "name": a sub-object, a getter or (for "List" only) a container;
//   - "box.key" or "box[key]": the element of container box under key;
//   - "box[N]", N the canonical decimal form of 0..32767 ("0", "12", not
//     "012" or "+1"): the element at position N of the key list. Whitespace
//     inside the brackets is dropped.
//
// Every object answers the built-in actions "List" (its children's names),
// "Dump" (its state and, unless "-brief" is given, that of everything below
// it; "-spaces N" indents it by N, at most 80) and "Action" (its action
// names). Registries are ordered by byte-wise name comparison and so are all
// listings.
//
// The framework takes no lock. Objects shared with other threads lock inside
// their actions, or override TakeDebugAction to run a whole command under
// their lock. Two commands on one tree at the same time are not supported
// otherwise (both would overwrite the parent links).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace android {

class Debuggable {
 public:
  // An action: (the name the object is known by, the arguments) -> reply.
  using Action =
      std::function<std::string(const std::string& name, const std::vector<std::string>& args)>;
  // A child that may be absent: yields it, or null, at the time of the call.
  using Getter = std::function<Debuggable*()>;
  using KeyLister = std::function<std::vector<std::string>()>;
  using ElementGetter = std::function<Debuggable*(const std::string& key)>;

  // A named collection of children: its keys, and the child under a key
  // (null when none answers to it). Both are called anew on every command.
  struct ContainerAccessor {
    KeyLister key_lister;
    ElementGetter element_getter;
  };

  Debuggable() = default;
  // A copy starts unregistered, without parent and with empty registries: the
  // registered callables belong to the object that registered them.
  Debuggable(const Debuggable&) {}
  // Assignment leaves the target's registries, flag and parent as they are.
  Debuggable& operator=(const Debuggable&) { return *this; }
  virtual ~Debuggable() = default;

  // Runs one command. `name` is the name under which the caller knows this
  // object (shown in replies and dumps); `parent` is the forwarding object,
  // null for a root. The first command reaching an object makes its
  // registrations (built-in actions first, then OnDebugRegister). Resolution
  // problems give one of these replies and change nothing:
  //   "unknown action <action> for <name>"
  //   "unknown subobject <head> for <name>"
  //   "invalid name <head>"                 (a '[' without a final ']')
  //   "no key or index specified in []"
  //   "<index> exceeding size of <container>"
  //   "key <key> not found in <container>"
  //   "<getter> not found"                  (the getter yields null)
  //   "action <action> not support on container <container>"
  // "List" on a container replies "<container>[k1,k2,]".
  virtual std::string TakeDebugAction(const std::string& name, const std::string& selector,
                                      const std::string& action,
                                      const std::vector<std::string>& args, Debuggable* parent);

  // Makes the object's own registrations; runs once, on the first command.
  virtual void OnDebugRegister() {}

  // The object's state for "Dump"; an empty text adds no line. Texts of
  // several lines indent their further lines by `indent` + 2 themselves.
  virtual std::string DumpState(unsigned indent) const;

  // Reports that a command changed the object's data: forwarded to the
  // parent recorded by the latest command, nothing without one.
  virtual void NotifyStateChanged();

  // Splits a selector at its first '.': (head, rest); without a '.' the head
  // is the whole selector and the rest is empty.
  static std::pair<std::string, std::string> GetObjectsFromSelector(const std::string& selector);

 protected:
  // Registers "List", "Dump" and "Action".
  void RegisterBuiltinActions();
  // Replaces any container called `name` by one with these callables.
  void RegisterDebuggableContainer(const std::string& name, KeyLister key_lister,
                                   ElementGetter element_getter);

  // The built-in actions.
  std::string ListSubObject(const std::string& name, const std::vector<std::string>& args) const;
  std::string DumpThisObject(const std::string& name, const std::vector<std::string>& args) const;
  std::string ShowActionOfThisObject(const std::string& name,
                                     const std::vector<std::string>& args) const;

  // Escapes a free-text value for a state dump: "" gives "EMPTY"; '[', ']',
  // '{', '}', ':' and whitespace are preceded by a backslash.
  std::string PreprocessStringBeforeDump(const std::string& s) const;

  Debuggable* parent_ = nullptr;
  std::map<std::string, Debuggable*> sub_objects_;
  std::map<std::string, Getter> getters_;
  std::map<std::string, ContainerAccessor> containers_;
  std::map<std::string, Action> actions_;
  bool registered_ = false;
};

}  // namespace android
