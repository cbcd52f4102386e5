/*
 * Exercises a tree of debuggable objects through TakeDebugAction, which walks a selector to a
 * target and runs a named action there. Objects register their children, getters, containers and
 * actions when a command first reaches them, so a test has to install its setup callback before
 * that. The walk also links the target to its parent, and state-change reports later climb that
 * link to the root. Node makes the protected registration tables available to the tests, Root
 * counts arriving reports, and TreeTest combines them into one fixture shared by the selector and
 * dump tests.
 */
#include "debug/debuggable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using android::Debuggable;
using Args = std::vector<std::string>;

std::string Join(const Args& args) {
  std::string out;
  // Brackets around each argument keep empty arguments and argument boundaries visible in the
  // reply.
  for (const std::string& a : args) out += "<" + a + ">";
  return out;
}

// A node whose registrations are set up by the test.
class Node : public Debuggable {
 public:
  explicit Node(std::string state = "") : state_(std::move(state)) {}

  std::string DumpState(unsigned /*indent*/) const override { return state_; }
  void OnDebugRegister() override {
    ++registrations;
    // Calling an empty std::function would throw, and some nodes here are used without a setup.
    if (setup) setup(*this);
  }

  // Only the pointer is stored, so the child must live as long as commands can reach it.
  void AddSub(const std::string& name, Debuggable* child) { sub_objects_[name] = child; }
  void AddGetter(const std::string& name, Getter getter) { getters_[name] = std::move(getter); }
  void AddContainer(const std::string& name, KeyLister keys, ElementGetter get) {
    RegisterDebuggableContainer(name, std::move(keys), std::move(get));
  }
  void AddAction(const std::string& name, Action action) { actions_[name] = std::move(action); }
  std::string Escape(const std::string& s) const { return PreprocessStringBeforeDump(s); }

  // Runs from OnDebugRegister and receives the node itself, so one callback can serve several
  // nodes.
  std::function<void(Node&)> setup;
  std::string state_;
  int registrations = 0;
};

// The owner of a tree: stops state-change reports and counts them.
class Root : public Node {
 public:
  using Node::Node;
  // The base implementation is deliberately not called: a report ends here instead of climbing
  // further.
  void NotifyStateChanged() override { ++changes; }
  int changes = 0;
};

// A leaf answering "Who" with the name it was reached under and "Touch"
// with a state-change report.
void LeafActions(Node& n) {
  n.AddAction("Who",
              [](const std::string& name, const Args& args) { return "who:" + name + Join(args); });
  // The lambda keeps a reference to the node, which must therefore outlive its registered actions.
  n.AddAction("Touch", [&n](const std::string& name, const Args&) {
    n.NotifyStateChanged();
    return name + " touched";
  });
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    kid.setup = LeafActions;
    // The map sorts these as strings, giving positions 0 to 4 in the order written. "5" is thus
    // both an existing key and the first position past the end, and "00" and "32768" probe how
    // digits in brackets are read.
    for (const char* key : {"00", "32768", "5", "a", "k"}) {
      elements[key].setup = LeafActions;
    }
    // This body runs during the first command, not in the constructor.
    root.setup = [this](Node& n) {
      n.AddSub("kid", &kid);
      // The getter reads the member at each call, so a test may change maybe after registration.
      n.AddGetter("maybe", [this]() -> Debuggable* { return maybe; });
      n.AddContainer(
          "c",
          [this] {
            std::vector<std::string> keys;
            for (const auto& [k, _] : elements) keys.push_back(k);
            return keys;
          },
          [this](const std::string& key) -> Debuggable* {
            // find() is used because operator[] would add the unknown key to the map and change
            // later positions.
            auto it = elements.find(key);
            return it == elements.end() ? nullptr : &it->second;
          });
      // A container without keys, for empty listings and failed lookups.
      n.AddContainer(
          "e", [] { return std::vector<std::string>(); },
          [](const std::string&) -> Debuggable* { return nullptr; });
      n.AddAction("Echo", [](const std::string& name, const Args& args) {
        return "echo:" + name + Join(args);
      });
    };
  }

  std::string Run(const std::string& selector, const std::string& action, const Args& args = {}) {
    // The null last argument is the parent: the root has none.
    return root.TakeDebugAction("root", selector, action, args, nullptr);
  }

  Root root{"r:1"};
  Node kid{"b:2"};
  Node other{"o:3"};
  Debuggable* maybe = nullptr;
  std::map<std::string, Node> elements;
};

struct Case {
  std::string selector;
  std::string action;
  Args args;
  std::string reply;
  int changes;  // state-change reports reaching the root
};

TEST_F(TreeTest, SelectorGrammarTable) {
  // In brackets a number without sign or leading zeros is a position: c[1] is the second key,
  // "32768", and c[5] is too large although a key "5" exists. c[01] and c[+1] are read as keys
  // instead, and so is c[32768]. After a dot the text is taken as a key, so c.5 finds "5".
  // Brackets on an object that is not a container do not match. In "this.this" no name is left,
  // hence the two blanks in the reply.
  const std::vector<Case> cases = {
      // The object itself.
      {"", "Echo", {"x", "y"}, "echo:root<x><y>", 0},
      {"this", "Echo", {}, "echo:root", 0},
      {"", "Nope", {}, "unknown action Nope for root", 0},
      // Sub-objects, with leading "this" components skipped.
      {"kid", "Who", {"1"}, "who:kid<1>", 0},
      {"this.kid", "Who", {}, "who:kid", 0},
      {"this.this.this.kid", "Who", {}, "who:kid", 0},
      {"kid.this", "Who", {}, "who:kid", 0},
      {"kid", "Nope", {}, "unknown action Nope for kid", 0},
      {"kid.x", "Who", {}, "unknown subobject x for kid", 0},
      {"this.this", "Who", {}, "unknown subobject  for root", 0},
      {"zz", "Who", {}, "unknown subobject zz for root", 0},
      {"zz[1]", "Who", {}, "unknown subobject zz for root", 0},
      {"kid[1]", "Who", {}, "unknown subobject kid for root", 0},
      // A getter yielding nothing.
      {"maybe", "Who", {}, "maybe not found", 0},
      // Containers: keys by dot or brackets, positions by canonical numbers.
      {"c", "List", {}, "c[00,32768,5,a,k,]", 0},
      {"e", "List", {}, "e[]", 0},
      {"c", "Dump", {}, "action Dump not support on container c", 0},
      {"c.a", "Who", {}, "who:a", 0},
      {"c[a]", "Who", {}, "who:a", 0},
      {"c[ a\t]", "Who", {}, "who:a", 0},
      {"c[0]", "Who", {}, "who:00", 0},
      {"c[ 1 ]", "Who", {}, "who:32768", 0},
      {"c[4]", "Who", {}, "who:k", 0},
      {"c[00]", "Who", {}, "who:00", 0},
      {"c[01]", "Who", {}, "key 01 not found in c", 0},
      {"c[32768]", "Who", {}, "who:32768", 0},
      {"c[+1]", "Who", {}, "key +1 not found in c", 0},
      {"c[5]", "Who", {}, "5 exceeding size of c", 0},
      {"c.5", "Who", {}, "who:5", 0},
      {"c.q", "Who", {}, "key q not found in c", 0},
      {"c[q]", "Who", {}, "key q not found in c", 0},
      {"c[]", "Who", {}, "no key or index specified in []", 0},
      {"c[  ]", "Who", {}, "no key or index specified in []", 0},
      {"c[1", "Who", {}, "invalid name c[1", 0},
      {"c.k.x", "Who", {}, "unknown subobject x for k", 0},
      {"c[k].x", "Who", {}, "unknown subobject x for k", 0},
      {"e.a", "Who", {}, "key a not found in e", 0},
      {"e[0]", "Who", {}, "0 exceeding size of e", 0},
      // State-change reports climb the command path to the root.
      {"kid", "Touch", {}, "kid touched", 1},
      {"c[4]", "Touch", {}, "k touched", 1},
      {"c.a", "Touch", {}, "a touched", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + " " + c.action);
    // The root is shared by the whole table and its counter keeps rising, so the difference is
    // compared.
    const int before = root.changes;
    EXPECT_EQ(Run(c.selector, c.action, c.args), c.reply);
    EXPECT_EQ(root.changes - before, c.changes);
  }
}

TEST_F(TreeTest, ListAndActionFollowNameOrder) {
  // Entries are grouped by kind before they are sorted: sub-objects, then getters, then
  // containers. That is why c comes after kid. In the action list the built-in names and the
  // registered ones are sorted together.
  EXPECT_EQ(Run("", "List"), "root:{kid:{} maybe:{} c:[] e:[] }\n");
  EXPECT_EQ(Run("kid", "List"), "kid:{}\n");
  EXPECT_EQ(Run("", "Action"), "actions:[Action Dump Echo List ]\n");
  EXPECT_EQ(Run("c[3]", "Action"), "actions:[Action Dump List Touch Who ]\n");
}

TEST_F(TreeTest, GetterFollowsCurrentData) {
  EXPECT_EQ(Run("maybe", "Who"), "maybe not found");
  other.setup = LeafActions;
  maybe = &other;
  // The reply carries the registered name, not the state or variable of the object behind it.
  EXPECT_EQ(Run("maybe", "Who"), "who:maybe");
}

TEST_F(TreeTest, ContainerFollowsCurrentData) {
  EXPECT_EQ(Run("c[5]", "Who"), "5 exceeding size of c");
  // "z" sorts last and so takes position 5, which had just been refused. The keys are read again
  // for each command and not kept from registration.
  elements["z"].setup = LeafActions;
  EXPECT_EQ(Run("c[5]", "Who"), "who:z");
  elements.erase("a");
  EXPECT_EQ(Run("c.a", "Who"), "key a not found in c");
}

TEST_F(TreeTest, DumpWalksTheTree) {
  // Dropping the five default elements keeps the expected text short.
  elements.clear();
  elements["x"].state_ = "x:9";
  EXPECT_EQ(Run("", "Dump"),
            "root:{\n"
            "  r:1\n"
            "  kid:{\n"
            "    b:2\n"
            "  }\n"
            "  maybe:{}\n"
            "  c:[\n"
            "    x:{\n"
            "      x:9\n"
            "    }\n"
            "  ] /* c */\n"
            "  e:[\n"
            "  ] /* e */\n"
            "}\n");
  // With -brief the object's own state is printed and its children are left out.
  EXPECT_EQ(Run("", "Dump", {"-brief"}), "root:{\n  r:1\n}\n");
  EXPECT_EQ(Run("kid", "Dump", {"-spaces", "2"}), "  kid:{\n    b:2\n  }\n");
}

TEST(DebuggableDump, IndentOptions) {
  // The indent is capped at 80, and a negative number also ends there rather than at 0. Leading
  // digits count, so "4x" is 4 and "x" is 0. Of repeated options the first nonzero one holds: 0
  // then 4 gives 4, but 4 then 6 stays 4.
  const std::vector<std::pair<Args, size_t>> cases = {
      {{}, 0},
      {{"-spaces"}, 0},
      {{"-spaces", "3"}, 3},
      {{"-spaces", "100"}, 80},
      {{"-spaces", "-3"}, 80},
      {{"-spaces", "99999999999999"}, 80},
      {{"-spaces", "4x"}, 4},
      {{"-spaces", "x"}, 0},
      {{"-spaces", "0", "-spaces", "4"}, 4},
      {{"-spaces", "4", "-spaces", "6"}, 4},
      {{"-brief", "-spaces", "5"}, 5},
  };
  for (const auto& [args, indent] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Node n("s");
    const std::string pad(indent, ' ');
    // The state is indented two further, under the same cap: indent 3 puts it at 5, but indent 80
    // leaves it at 80.
    const std::string inner(std::min<size_t>(indent + 2, 80), ' ');
    EXPECT_EQ(n.TakeDebugAction("n", "", "Dump", args, nullptr),
              pad + "n:{\n" + inner + "s\n" + pad + "}\n");
  }
}

TEST(DebuggableDump, LongDumpNamesItsEnd) {
  for (int keys : {27, 28}) {
    SCOPED_TRACE(keys);
    Node n;
    n.setup = [keys](Node& self) {
      self.AddContainer(
          "box",
          [keys] {
            std::vector<std::string> v;
            for (int i = 0; i < keys; ++i) v.push_back("k" + std::to_string(i));
            return v;
          },
          [](const std::string&) -> Debuggable* { return nullptr; });
    };
    const std::string dump = n.TakeDebugAction("obj", "", "Dump", {}, nullptr);
    // 27 keys: 30 lines before the closing brace; 28 keys: 31.
    const std::string last = dump.substr(dump.rfind('\n', dump.size() - 2) + 1);
    // The object's name is repeated after the closing brace once more than 30 lines precede it.
    // The header, the two container lines and 27 elements make exactly 30, so one more key tips it
    // over.
    EXPECT_EQ(last, keys == 27 ? "}\n" : "} /* obj */\n");
    // The element getter returns null, yet the key is still listed, with an empty body.
    EXPECT_NE(dump.find("    k0:{}\n"), std::string::npos);
  }
}

TEST(DebuggableDump, DumpedChildrenHaveNoParent) {
  Root root;
  Node kid;
  kid.setup = LeafActions;
  root.setup = [&](Node& n) { n.AddSub("kid", &kid); };
  // Registration alone does not set the parent link; this command does, by walking through the
  // root to kid.
  EXPECT_EQ(root.TakeDebugAction("r", "kid", "Touch", {}, nullptr), "kid touched");
  EXPECT_EQ(root.changes, 1);
  // kid keeps the command's path until another command reaches it.
  kid.NotifyStateChanged();
  EXPECT_EQ(root.changes, 2);
  root.TakeDebugAction("r", "", "Dump", {}, nullptr);
  // The dump reached kid with a null parent: its reports go nowhere now.
  kid.NotifyStateChanged();
  EXPECT_EQ(root.changes, 2);
}

TEST(DebuggableRegistration, OnceAndAfterBuiltins) {
  Node n;
  n.setup = [](Node& self) {
    self.AddAction("List", [](const std::string&, const Args&) { return std::string("mine"); });
  };
  EXPECT_EQ(n.registrations, 0);
  // The reply "mine" shows that the built-in actions are entered before OnDebugRegister runs, so
  // an object can replace one of them.
  EXPECT_EQ(n.TakeDebugAction("n", "", "List", {}, nullptr), "mine");
  EXPECT_EQ(n.TakeDebugAction("n", "", "Action", {}, nullptr), "actions:[Action Dump List ]\n");
  // Two commands, one registration. Registering again would replace callables that may already be
  // in use.
  EXPECT_EQ(n.registrations, 1);
}

TEST(DebuggableRegistration, ContainerReRegistrationReplaces) {
  Node n;
  n.setup = [](Node& self) {
    self.AddContainer(
        "c", [] { return std::vector<std::string>{"old"}; },
        [](const std::string&) -> Debuggable* { return nullptr; });
    // The second registration under the same name must win completely, leaving neither a duplicate
    // entry nor the old key list.
    self.AddContainer(
        "c", [] { return std::vector<std::string>{"new"}; },
        [](const std::string&) -> Debuggable* { return nullptr; });
  };
  EXPECT_EQ(n.TakeDebugAction("n", "c", "List", {}, nullptr), "c[new,]");
}

// Copies register on their own; assignment keeps the target's registrations.
TEST(DebuggableRegistration, CopyAndAssignKeepCallablesWithTheirObject) {
  struct Value : Debuggable {
    int v = 0;
    void OnDebugRegister() override {
      // The lambda holds this. If a copy took over the action table, its "Get" would read the
      // object it was copied from.
      actions_["Get"] = [this](const std::string&, const Args&) { return std::to_string(v); };
    }
  };
  Value a;
  a.v = 1;
  EXPECT_EQ(a.TakeDebugAction("a", "", "Get", {}, nullptr), "1");
  // a has already registered at this point, so its table is filled and a plain member-wise copy
  // would carry the callable along. The reply 2 instead of 1 shows that b made its own.
  Value b(a);
  b.v = 2;
  EXPECT_EQ(b.TakeDebugAction("b", "", "Get", {}, nullptr), "2");
  EXPECT_EQ(a.TakeDebugAction("a", "", "Get", {}, nullptr), "1");
  Value c;
  c.v = 3;
  EXPECT_EQ(c.TakeDebugAction("c", "", "Get", {}, nullptr), "3");
  // Assignment copies v but leaves c's callables in place, so they keep reading c.
  c = b;
  EXPECT_EQ(c.v, 2);
  EXPECT_EQ(c.TakeDebugAction("c", "", "Get", {}, nullptr), "2");
  // Changing b afterwards tells the two apart: a callable taken over from b would now answer 5.
  b.v = 5;
  EXPECT_EQ(c.TakeDebugAction("c", "", "Get", {}, nullptr), "2");
}

TEST(DebuggableSelector, SplitsAtFirstDot) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Debuggable::GetObjectsFromSelector("a.b.c"), P("a", "b.c"));
  EXPECT_EQ(Debuggable::GetObjectsFromSelector("abc"), P("abc", ""));
  // A leading dot yields an empty first name, and the remainder is kept.
  EXPECT_EQ(Debuggable::GetObjectsFromSelector(".x"), P("", "x"));
  EXPECT_EQ(Debuggable::GetObjectsFromSelector(""), P("", ""));
}

TEST(DebuggableEscape, Table) {
  // An empty string gets a visible word. Blanks, colons, brackets and braces gain a backslash, but
  // an existing backslash is left as it is. A vertical tab alone does not trigger escaping; in
  // "v\v f" the blank does, and then the vertical tab is escaped as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EMPTY"},
      {"plain_text-1.5", "plain_text-1.5"},
      {"a b", "a\\ b"},
      {"k:[v]{w}", "k\\:\\[v\\]\\{w\\}"},
      {"t\tn\nr\r", "t\\\tn\\\nr\\\r"},
      {"v\vf\f", "v\vf\f"},
      {"v\v f", "v\\\v\\ f"},
      {"back\\slash", "back\\slash"},
  };
  Node n;
  for (const auto& [in, out] : cases) EXPECT_EQ(n.Escape(in), out) << in;
}

}  // namespace
