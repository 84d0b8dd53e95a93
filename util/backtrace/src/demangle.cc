// Itanium C++ ABI demangler: the mangled name is parsed into a tree of nodes held in
// an arena, then the tree is printed. Printing is split into a left and a right part
// per node so that declarators come out in C++ order ("void (*)(int)").
//
// Everything here is bounded: parse recursion depth, node memory and output length
// are limited, so a hostile or corrupt name fails cleanly instead of exhausting the
// stack or the heap.
#include "backtrace/demangle.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "lib/alloc.h"

namespace backtrace {

// The old text is freed before the new one is taken over, so the self-assignment test is needed:
// without it the object would free its text and then keep a pointer to it. The alignment of 1
// matches the allocation in Out.
DemangledName& DemangledName::operator=(DemangledName&& o) noexcept {
  if (this != &o) {
    lib::dealloc(text_, 1);
    text_ = o.text_;
    len_ = o.len_;
    o.text_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

DemangledName::~DemangledName() { lib::dealloc(text_, 1); }

namespace {

using lib::StrView;

// The Depth guard counts against this while parsing, and Node::print allows twice as many nested
// calls while printing.
constexpr size_t kMaxDepth = 96;          // nested parse calls (kernel stacks are small)
constexpr size_t kMaxOutput = 64 * 1024;  // bytes of demangled text
constexpr size_t kMaxArena = 4 << 20;     // bytes of node memory

// ---------------------------------------------------------------------------
// Output buffer

class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  ~Out() { lib::dealloc(buf_, 1); }

  // Appends with doubling growth: at 120 bytes in a buffer of 128, adding 20 needs 140, so the
  // capacity becomes 256. Going over kMaxOutput or failing to allocate sets failed_, after which
  // every later add does nothing; the printing code therefore need not check each append, and
  // run() tests the flag once at the end.
  void add(StrView s) {
    if (failed_) return;
    if (len_ + s.size() > kMaxOutput) {
      failed_ = true;
      return;
    }
    if (len_ + s.size() > cap_) {
      size_t ncap = cap_ ? cap_ * 2 : 128;
      while (ncap < len_ + s.size()) ncap *= 2;
      auto* nbuf = static_cast<char*>(lib::try_alloc(ncap, 1));
      if (!nbuf) {
        failed_ = true;
        return;
      }
      for (size_t i = 0; i < len_; ++i) nbuf[i] = buf_[i];
      lib::dealloc(buf_, 1);
      buf_ = nbuf;
      cap_ = ncap;
    }
    for (size_t i = 0; i < s.size(); ++i) buf_[len_ + i] = s.data()[i];
    len_ += s.size();
  }
  Out& operator+=(StrView s) {
    add(s);
    return *this;
  }
  Out& operator+=(char c) {
    add(StrView(&c, 1));
    return *this;
  }
  // Lets nodes choose spacing by the last character printed, as for "> >" and "[2][3]". An empty
  // buffer gives NUL, which matches none of those tests.
  char back() const { return len_ ? buf_[len_ - 1] : '\0'; }
  size_t pos() const { return len_; }
  // Only shortens. It is used to take back text already printed, such as the comma before an empty
  // pack or the qualifiers around one.
  void set_pos(size_t p) {
    if (p <= len_) len_ = p;
  }
  bool failed() const { return failed_; }
  // Hands the text to the caller (who frees it with lib::dealloc).
  char* release(size_t* len) {
    *len = len_;
    char* b = buf_;
    // A buffer that was never written to has no allocation, so one byte is allocated for it. A
    // null result then means only that memory ran out, not that the text is empty.
    if (!b) b = static_cast<char*>(lib::try_alloc(1, 1));
    buf_ = nullptr;
    len_ = cap_ = 0;
    return b;
  }

  // Parameter-pack expansion state while printing.
  static constexpr unsigned kNoPack = ~0u;
  // Both hold kNoPack until a ParamPackNode is reached inside an expansion. That node stores its
  // element count in pack_max and starts pack_index at 0; PackExpansionNode then steps the index
  // and restores the outer values when it is done.
  unsigned pack_index = kNoPack;
  unsigned pack_max = kNoPack;
  // Nested Node::print calls now running. Direct calls of left() and right() do not count.
  size_t print_depth = 0;

 private:
  char* buf_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Nodes

enum class K : uint8_t {
  // Most tags only label a node. The ones the code tests are SpecialSub, ExpandedSpecialSub,
  // ArgPack, Reference and Expr, mostly to make a static_cast to the node class valid, so each
  // class must pass its own tag to the base constructor.
  Name,
  Nested,
  StdQualified,
  Local,
  SpecialSub,
  ExpandedSpecialSub,
  CtorDtor,
  AbiTag,
  Closure,
  Unnamed,
  TemplateArgs,
  NameWithArgs,
  Special,
  CtorVtable,
  Encoding,
  DotSuffix,
  Function,
  Qual,
  Pointer,
  Reference,
  Array,
  PtrToMember,
  VendorQual,
  Vector,
  PackExpansion,
  ArgPack,
  ParamPack,
  ForwardRef,
  Elaborated,
  Postfix,
  ConversionOp,
  LiteralOp,
  Expr,
};

class Node;

// A view of an array in the arena; it owns nothing and is copied freely between nodes.
struct NodeArray {
  Node** items = nullptr;
  size_t size = 0;
  bool empty() const { return size == 0; }
};

// Base of the printable tree. Nodes are placed in the Arena, which gives back its blocks without
// running destructors, so a node must not own memory or anything else that needs cleaning up. A
// node may have several parents, because substitutions reuse nodes already built; the tree is in
// fact a graph.
class Node {
 public:
  explicit Node(K k) : kind(k) {}
  const K kind;

  // The pieces that precede and follow the declarator-id.
  virtual void left(Out&) const = 0;
  // The defaults suit nodes that print wholly on the left. A node that overrides right() must also
  // answer has_rhs(), or print() skips its right part. has_array() and has_function() tell an
  // enclosing pointer or reference that it needs parentheses.
  virtual void right(Out&) const {}
  virtual bool has_rhs(Out&) const { return false; }
  virtual bool has_array(Out&) const { return false; }
  virtual bool has_function(Out&) const { return false; }
  // The node that stands for this one (through packs and forward references).
  virtual const Node* syntax(Out&) const { return this; }
  // The unqualified base name (for constructor and destructor names).
  virtual StrView base_name() const { return {}; }

  // Prints a complete node: the left part, then the right part if there is one. Nodes that put a
  // declarator between the two call left() and right() themselves. Past the depth limit a \x01
  // byte is written, which demangle_cpp looks for in the finished text and answers with None.
  void print(Out& o) const {
    if (o.failed()) return;
    if (o.print_depth > kMaxDepth * 2) {
      o.add(StrView("\x01", 1));  // poisons the output: it can never compare equal
      return;
    }
    ++o.print_depth;
    left(o);
    if (has_rhs(o)) right(o);
    --o.print_depth;
  }
};

// Prints the items with ", " between them and leaves out those that print nothing. With int, an
// empty pack and char, the comma written after "int" is taken back when the pack adds no text, and
// the result is "int, char". An empty first item leaves `first` true, so no comma leads the list.
void print_list(Out& o, NodeArray a) {
  bool first = true;
  for (size_t i = 0; i < a.size; ++i) {
    size_t before = o.pos();
    if (!first) o += ", ";
    size_t after = o.pos();
    a.items[i]->print(o);
    if (o.pos() == after) {  // an empty pack expansion: drop its comma
      o.set_pos(before);
      continue;
    }
    first = false;
  }
}

// The view may point into the mangled input, into the arena or at a string literal. The input must
// therefore stay alive until the tree has been printed.
class NameNode final : public Node {
 public:
  explicit NameNode(StrView n) : Node(K::Name), name(n) {}
  void left(Out& o) const override { o += name; }
  StrView base_name() const override { return name; }
  StrView name;
};

class NestedNode final : public Node {
 public:
  NestedNode(const Node* q, const Node* n) : Node(K::Nested), qual(q), name(n) {}
  void left(Out& o) const override {
    qual->print(o);
    o += "::";
    name->print(o);
  }
  // Only the last component counts: the base name of a::b::C is "C", which is what its constructor
  // is called.
  StrView base_name() const override { return name->base_name(); }
  const Node *qual, *name;
};

class StdQualifiedNode final : public Node {
 public:
  explicit StdQualifiedNode(const Node* c) : Node(K::StdQualified), child(c) {}
  void left(Out& o) const override {
    o += "std::";
    child->print(o);
  }
  StrView base_name() const override { return child->base_name(); }
  const Node* child;
};

// An entity inside a function: "_ZZ4mainE1x" prints as "main::x". It passes on no base name.
class LocalNode final : public Node {
 public:
  LocalNode(const Node* e, const Node* n) : Node(K::Local), encoding(e), entity(n) {}
  void left(Out& o) const override {
    encoding->print(o);
    o += "::";
    entity->print(o);
  }
  const Node *encoding, *entity;
};

enum class SubKind : uint8_t { Allocator, BasicString, String, IStream, OStream, IOStream };

// The abbreviations of common std names. The short form "std::string" is the normal one. In front
// of a constructor or destructor parse_nested_name asks for the expanded form, so "_ZNSsC1Ev"
// names the full basic_string template and then "basic_string()".
class SpecialSubNode final : public Node {
 public:
  SpecialSubNode(SubKind s, bool expanded)
      : Node(expanded ? K::ExpandedSpecialSub : K::SpecialSub), sub(s) {}
  void left(Out& o) const override {
    bool expanded = kind == K::ExpandedSpecialSub;
    switch (sub) {
      case SubKind::Allocator:
        o += "std::allocator";
        break;
      case SubKind::BasicString:
        o += "std::basic_string";
        break;
      case SubKind::String:
        o += expanded ? "std::basic_string<char, std::char_traits<char>, std::allocator<char> >"
                      : "std::string";
        break;
      case SubKind::IStream:
        o += expanded ? "std::basic_istream<char, std::char_traits<char> >" : "std::istream";
        break;
      case SubKind::OStream:
        o += expanded ? "std::basic_ostream<char, std::char_traits<char> >" : "std::ostream";
        break;
      case SubKind::IOStream:
        o += expanded ? "std::basic_iostream<char, std::char_traits<char> >" : "std::iostream";
        break;
    }
  }
  // String and the stream kinds give the name of the class template, not the typedef, since that
  // is what their constructors are called.
  StrView base_name() const override {
    switch (sub) {
      case SubKind::Allocator:
        return "allocator";
      case SubKind::BasicString:
      case SubKind::String:
        return "basic_string";
      case SubKind::IStream:
        return "basic_istream";
      case SubKind::OStream:
        return "basic_ostream";
      case SubKind::IOStream:
        return "basic_iostream";
    }
    return {};
  }
  SubKind sub;
};

// Holds the whole qualified prefix but prints only its base name: for foo::Bar<int> the destructor
// comes out as "~Bar", without qualifiers or template arguments.
class CtorDtorNode final : public Node {
 public:
  CtorDtorNode(const Node* b, bool dtor) : Node(K::CtorDtor), basename(b), is_dtor(dtor) {}
  void left(Out& o) const override {
    if (is_dtor) o += "~";
    o += basename->base_name();
  }
  const Node* basename;
  bool is_dtor;
};

class AbiTagNode final : public Node {
 public:
  AbiTagNode(const Node* b, StrView t) : Node(K::AbiTag), base(b), tag(t) {}
  void left(Out& o) const override {
    base->left(o);
    o += "[abi:";
    o += tag;
    o += "]";
  }
  // No base name, so that constructors of tagged classes print as "X[abi:t]::()"
  // exactly like LLVM's demangler does.
  const Node* base;
  StrView tag;
};

// The count is the number text from the mangled name and is empty for the first closure: "UlvE_"
// gives 'lambda'() and "UlvE0_" gives 'lambda0'().
class ClosureNode final : public Node {
 public:
  ClosureNode(NodeArray p, StrView c) : Node(K::Closure), params(p), count(c) {}
  void left(Out& o) const override {
    o += "'lambda";
    o += count;
    o += "'(";
    print_list(o, params);
    o += ")";
  }
  NodeArray params;
  StrView count;
};

class UnnamedNode final : public Node {
 public:
  explicit UnnamedNode(StrView c) : Node(K::Unnamed), count(c) {}
  void left(Out& o) const override {
    o += "'unnamed";
    o += count;
    o += "'";
  }
  StrView count;
};

class TemplateArgsNode final : public Node {
 public:
  explicit TemplateArgsNode(NodeArray a) : Node(K::TemplateArgs), args(a) {}
  void left(Out& o) const override {
    o += "<";
    print_list(o, args);
    // Keeps two closing brackets apart, as in "vector<vector<int> >". The test looks at the last
    // character printed, so it holds whatever kind of argument ended the list.
    if (o.back() == '>') o += " ";
    o += ">";
  }
  NodeArray args;
};

class NameWithArgsNode final : public Node {
 public:
  NameWithArgsNode(const Node* n, const Node* a) : Node(K::NameWithArgs), name(n), args(a) {}
  void left(Out& o) const override {
    name->print(o);
    args->print(o);
  }
  // Skips the arguments, so that the constructor of Bar<int> is printed as Bar.
  StrView base_name() const override { return name->base_name(); }
  const Node *name, *args;
};

class SpecialNode final : public Node {
 public:
  SpecialNode(StrView s, const Node* c) : Node(K::Special), special(s), child(c) {}
  void left(Out& o) const override {
    o += special;
    child->print(o);
  }
  StrView special;
  const Node* child;
};

class CtorVtableNode final : public Node {
 public:
  CtorVtableNode(const Node* f, const Node* s) : Node(K::CtorVtable), first(f), second(s) {}
  void left(Out& o) const override {
    o += "construction vtable for ";
    first->print(o);
    o += "-in-";
    second->print(o);
  }
  const Node *first, *second;
};

// Bit flags, because a type can carry several. They are always printed in the order const,
// volatile, restrict, while the mangled form has them the other way round.
enum Quals : uint8_t { kNoQuals = 0, kConst = 1, kVolatile = 2, kRestrict = 4 };
enum class RefQual : uint8_t { None, LValue, RValue };

void print_quals(Out& o, unsigned q) {
  if (q & kConst) o += " const";
  if (q & kVolatile) o += " volatile";
  if (q & kRestrict) o += " restrict";
}
void print_ref_qual(Out& o, RefQual r) {
  if (r == RefQual::LValue) o += " &";
  if (r == RefQual::RValue) o += " &&";
}

// A function with its parameters, and its return type where the name encodes one. The return type
// is split around the function: for a template f<int>(int) that returns void (*)(char), left()
// prints "void (*f<int>" and right() prints "(int)" followed by ")(char)".
class EncodingNode final : public Node {
 public:
  EncodingNode(const Node* r, const Node* n, NodeArray p, unsigned q, RefQual rq)
      : Node(K::Encoding), ret(r), name(n), params(p), quals(q), ref(rq) {}
  void left(Out& o) const override {
    if (ret) {
      ret->left(o);
      // A return type with a right part has already opened its own bracket or printed its blank;
      // others, such as "int", need the blank here.
      if (!ret->has_rhs(o)) o += " ";
    }
    name->print(o);
  }
  void right(Out& o) const override {
    o += "(";
    print_list(o, params);
    o += ")";
    // The rest of the return type closes around the parameter list, so it comes before the
    // qualifiers of the member function.
    if (ret) ret->right(o);
    print_quals(o, quals);
    print_ref_qual(o, ref);
  }
  bool has_rhs(Out&) const override { return true; }
  bool has_function(Out&) const override { return true; }
  const Node *ret, *name;
  NodeArray params;
  unsigned quals;
  RefQual ref;
};

// The suffix keeps its leading dot: "_Z3foov.cold" prints as "foo() (.cold)".
class DotSuffixNode final : public Node {
 public:
  DotSuffixNode(const Node* p, StrView s) : Node(K::DotSuffix), prefix(p), suffix(s) {}
  void left(Out& o) const override {
    prefix->print(o);
    o += " (";
    o += suffix;
    o += ")";
  }
  const Node* prefix;
  StrView suffix;
};

// A function type without a name. left() ends after the return type and a blank, and a surrounding
// pointer puts "(*" there and ")" in front of the parameters, which gives "int (*)(char)".
class FunctionNode final : public Node {
 public:
  FunctionNode(const Node* r, NodeArray p, unsigned q, RefQual rq, const Node* e)
      : Node(K::Function), ret(r), params(p), quals(q), ref(rq), exception(e) {}
  void left(Out& o) const override {
    ret->left(o);
    o += " ";
  }
  void right(Out& o) const override {
    o += "(";
    print_list(o, params);
    o += ")";
    ret->right(o);
    print_quals(o, quals);
    print_ref_qual(o, ref);
    if (exception) {
      o += " ";
      exception->print(o);
    }
  }
  bool has_rhs(Out&) const override { return true; }
  bool has_function(Out&) const override { return true; }
  const Node* ret;
  NodeArray params;
  unsigned quals;
  RefQual ref;
  const Node* exception;
};

// Qualifiers follow the left part of what they qualify, which gives "char const*" for "PKc". The
// queries are all passed on, so a qualified array or function still gets its parentheses from a
// surrounding pointer.
class QualNode final : public Node {
 public:
  QualNode(const Node* c, unsigned q) : Node(K::Qual), child(c), quals(q) {}
  void left(Out& o) const override {
    child->left(o);
    print_quals(o, quals);
  }
  void right(Out& o) const override { child->right(o); }
  bool has_rhs(Out& o) const override { return child->has_rhs(o); }
  bool has_array(Out& o) const override { return child->has_array(o); }
  bool has_function(Out& o) const override { return child->has_function(o); }
  const Node* child;
  unsigned quals;
};

// Arrays and functions bind tighter than "*", so a pointer to them is put in parentheses. For a
// pointer to int[3], left() prints "int (*" and right() prints ")" and then " [3]", together "int
// (*) [3]".
class PointerNode final : public Node {
 public:
  explicit PointerNode(const Node* p) : Node(K::Pointer), pointee(p) {}
  void left(Out& o) const override {
    pointee->left(o);
    if (pointee->has_array(o)) o += " ";
    if (pointee->has_array(o) || pointee->has_function(o)) o += "(";
    o += "*";
  }
  void right(Out& o) const override {
    if (pointee->has_array(o) || pointee->has_function(o)) o += ")";
    pointee->right(o);
  }
  bool has_rhs(Out& o) const override { return pointee->has_rhs(o); }
  const Node* pointee;
};

class ReferenceNode final : public Node {
 public:
  ReferenceNode(const Node* p, bool rvalue) : Node(K::Reference), pointee(p), rv(rvalue) {}
  // Reference collapsing: "T& &&" is "T&".
  std::pair<bool, const Node*> collapse(Out& o) const {
    // Follows references to references and keeps "&&" only when every one of them is an rvalue
    // reference. syntax() looks through packs and forward references, so a parameter that stands
    // for "int&" is collapsed too. The limit of 64 steps ends the walk if forward references have
    // closed the chain into a ring.
    bool r = rv;
    const Node* p = pointee;
    for (int guard = 0; guard < 64; ++guard) {
      const Node* sn = p->syntax(o);
      if (sn->kind != K::Reference) break;
      auto* rt = static_cast<const ReferenceNode*>(sn);
      p = rt->pointee;
      r = r && rt->rv;
    }
    return {r, p};
  }
  void left(Out& o) const override {
    // A forward reference can make a reference part of its own pointee. Coming back into a node
    // that is still printing therefore prints nothing, which ends the recursion.
    if (printing) return;
    printing = true;
    auto [r, p] = collapse(o);
    p->left(o);
    if (p->has_array(o)) o += " ";
    if (p->has_array(o) || p->has_function(o)) o += "(";
    o += r ? "&&" : "&";
    printing = false;
  }
  void right(Out& o) const override {
    if (printing) return;
    printing = true;
    auto [r, p] = collapse(o);
    if (p->has_array(o) || p->has_function(o)) o += ")";
    p->right(o);
    printing = false;
  }
  bool has_rhs(Out& o) const override { return pointee->has_rhs(o); }
  const Node* pointee;
  bool rv;
  mutable bool printing = false;
};

// The element type goes to the left and the bounds go to the right, outermost first. For
// int[2][3], right() writes " [2]" and the inner array then adds "[3]"; the test for ']' keeps a
// second blank out. A null dim prints as "[]".
class ArrayNode final : public Node {
 public:
  ArrayNode(const Node* b, const Node* d) : Node(K::Array), base(b), dim(d) {}
  void left(Out& o) const override { base->left(o); }
  void right(Out& o) const override {
    if (o.back() != ']') o += " ";
    o += "[";
    if (dim) dim->print(o);
    o += "]";
    base->right(o);
  }
  bool has_rhs(Out&) const override { return true; }
  bool has_array(Out&) const override { return true; }
  const Node *base, *dim;
};

// A pointer to member. For a member function the class goes inside the parentheses, "int
// (A::*)(char)"; for a data member it stands alone, "int A::*".
class PtrToMemberNode final : public Node {
 public:
  PtrToMemberNode(const Node* c, const Node* m) : Node(K::PtrToMember), cls(c), member(m) {}
  void left(Out& o) const override {
    member->left(o);
    if (member->has_array(o) || member->has_function(o))
      o += "(";
    else
      o += " ";
    cls->print(o);
    o += "::*";
  }
  void right(Out& o) const override {
    if (member->has_array(o) || member->has_function(o)) o += ")";
    member->right(o);
  }
  bool has_rhs(Out& o) const override { return member->has_rhs(o); }
  const Node *cls, *member;
};

// A type followed by a vendor's qualifier; args is null when the qualifier has no template
// arguments.
class VendorQualNode final : public Node {
 public:
  VendorQualNode(const Node* t, StrView e, const Node* a)
      : Node(K::VendorQual), ty(t), ext(e), args(a) {}
  void left(Out& o) const override {
    ty->print(o);
    o += " ";
    o += ext;
    if (args) args->print(o);
  }
  const Node* ty;
  StrView ext;
  const Node* args;
};

// Four floats print as "float vector[4]". A null dim leaves the brackets empty.
class VectorNode final : public Node {
 public:
  VectorNode(const Node* b, const Node* d) : Node(K::Vector), base(b), dim(d) {}
  void left(Out& o) const override {
    base->print(o);
    o += " vector[";
    if (dim) dim->print(o);
    o += "]";
  }
  const Node *base, *dim;
};

// The elements of a pack as an argument list shows them. An empty pack prints nothing, and the
// surrounding print_list then drops its comma.
class ArgPackNode final : public Node {
 public:
  explicit ArgPackNode(NodeArray e) : Node(K::ArgPack), elems(e) {}
  void left(Out& o) const override { print_list(o, elems); }
  NodeArray elems;
};

// A template parameter that names a pack: prints the element selected by the
// enclosing pack expansion.
class ParamPackNode final : public Node {
 public:
  explicit ParamPackNode(NodeArray e) : Node(K::ParamPack), elems(e) {}
  // Only the first pack reached in an expansion sets the count. Further packs in the same pattern
  // find pack_max set and follow the same index, so they advance together.
  void init(Out& o) const {
    if (o.pack_max == Out::kNoPack) {
      o.pack_max = static_cast<unsigned>(elems.size);
      o.pack_index = 0;
    }
  }
  const Node* current(Out& o) const {
    init(o);
    // Null when the pack is empty or shorter than the one that set the count. Each query below
    // then answers as for a node that prints nothing.
    return o.pack_index < elems.size ? elems.items[o.pack_index] : nullptr;
  }
  void left(Out& o) const override {
    if (auto* n = current(o)) n->left(o);
  }
  void right(Out& o) const override {
    if (auto* n = current(o)) n->right(o);
  }
  bool has_rhs(Out& o) const override {
    auto* n = current(o);
    return n && n->has_rhs(o);
  }
  bool has_array(Out& o) const override {
    auto* n = current(o);
    return n && n->has_array(o);
  }
  bool has_function(Out& o) const override {
    auto* n = current(o);
    return n && n->has_function(o);
  }
  const Node* syntax(Out& o) const override {
    auto* n = current(o);
    return n ? n->syntax(o) : this;
  }
  NodeArray elems;
};

// Prints its pattern once for each element of the pack inside it. The first print also discovers
// the pack: for the pattern T with elements int and char it writes "int" and sets pack_max to 2,
// and the loop then adds ", char" with index 1. The index and the count are saved first, because
// an expansion can stand inside another.
class PackExpansionNode final : public Node {
 public:
  explicit PackExpansionNode(const Node* c) : Node(K::PackExpansion), child(c) {}
  void left(Out& o) const override {
    unsigned saved_index = o.pack_index, saved_max = o.pack_max;
    o.pack_index = o.pack_max = Out::kNoPack;
    size_t start = o.pos();
    child->print(o);
    // No pack was met, so the number of elements is not known and the pattern is followed by dots.
    if (o.pack_max == Out::kNoPack) {
      o += "...";
    } else if (o.pack_max == 0) {
      // With an empty pack the pattern may still have printed its fixed parts, such as " const&"
      // from "T const&". They are taken back, so the expansion leaves no text.
      o.set_pos(start);
    } else {
      for (unsigned i = 1, e = o.pack_max; i < e; ++i) {
        o += ", ";
        o.pack_index = i;
        child->print(o);
      }
    }
    o.pack_index = saved_index;
    o.pack_max = saved_max;
  }
  const Node* child;
};

// A placeholder for a template parameter whose argument comes later in the name.
// resolve_forward_refs sets ref once the arguments are known; until then the node prints nothing.
// As the argument may contain this very node, each method sets `printing` while it is inside ref
// and answers with nothing, or false, when entered again.
class ForwardRefNode final : public Node {
 public:
  explicit ForwardRefNode(size_t i) : Node(K::ForwardRef), index(i) {}
  void left(Out& o) const override {
    if (printing || !ref) return;
    printing = true;
    ref->left(o);
    printing = false;
  }
  void right(Out& o) const override {
    if (printing || !ref) return;
    printing = true;
    ref->right(o);
    printing = false;
  }
  bool has_rhs(Out& o) const override {
    return guarded([&] { return ref->has_rhs(o); });
  }
  bool has_array(Out& o) const override {
    return guarded([&] { return ref->has_array(o); });
  }
  bool has_function(Out& o) const override {
    return guarded([&] { return ref->has_function(o); });
  }
  const Node* syntax(Out& o) const override {
    // Returning itself inside a ring gives ReferenceNode::collapse a node that is not a reference,
    // which ends its search.
    if (printing || !ref) return this;
    printing = true;
    const Node* s = ref->syntax(o);
    printing = false;
    return s;
  }
  // Runs one query on ref with the re-entry flag set; unresolved or re-entered nodes answer false.
  template <class F>
  bool guarded(F f) const {
    if (printing || !ref) return false;
    printing = true;
    bool r = f();
    printing = false;
    return r;
  }
  size_t index;
  const Node* ref = nullptr;
  mutable bool printing = false;
};

class ElaboratedNode final : public Node {
 public:
  ElaboratedNode(StrView k, const Node* c) : Node(K::Elaborated), keyword(k), child(c) {}
  void left(Out& o) const override {
    o += keyword;
    o += " ";
    child->print(o);
  }
  StrView keyword;
  const Node* child;
};

// Prints only the left part of its child and then a fixed word, as in "double complex".
class PostfixQualNode final : public Node {
 public:
  PostfixQualNode(const Node* c, StrView p) : Node(K::Postfix), child(c), postfix(p) {}
  void left(Out& o) const override {
    child->left(o);
    o += postfix;
  }
  const Node* child;
  StrView postfix;
};

class ConversionOpNode final : public Node {
 public:
  explicit ConversionOpNode(const Node* t) : Node(K::ConversionOp), ty(t) {}
  void left(Out& o) const override {
    o += "operator ";
    ty->print(o);
  }
  const Node* ty;
};

class LiteralOpNode final : public Node {
 public:
  explicit LiteralOpNode(const Node* n) : Node(K::LiteralOp), name(n) {}
  void left(Out& o) const override {
    o += "operator\"\" ";
    name->print(o);
  }
  const Node* name;
};

// Expressions, in one node type: a layout tag says how the parts are printed.
enum class EL : uint8_t {
  Binary,       // (a) op (b)
  Prefix,       // op(a)
  Postfix,      // (a)op
  Subscript,    // (a)[b]
  Conditional,  // (a) ? (b) : (c)
  Member,       // a op b
  Enclosing,    // op a text
  Cast,         // op<a>(b)
  Conversion,   // (a)(list)
  Call,         // a(list)
  InitList,     // a{list}
  Integer,      // literal with type suffix or prefix
  EnumLit,      // (a)n
  FunctionParam,
  Fold,
  Throw,
  New,
  Delete,
  Global,     // ::a
  Qualified,  // a::b
  Braced,     // .a = b / [a] = b
  BracedRange,
  StringLit,
};

// The layout decides which of the fields have a meaning; the others keep their empty defaults. op
// and text are views, so they must point at literals, the arena or the mangled input. The parser
// fills text, list and list2 after construction.
class ExprNode final : public Node {
 public:
  ExprNode(EL l, StrView o1, const Node* x, const Node* y = nullptr, const Node* z = nullptr)
      : Node(K::Expr), layout(l), op(o1), a(x), b(y), c(z) {}
  void left(Out& o) const override {
    auto paren = [&](const Node* n) {
      o += "(";
      n->print(o);
      o += ")";
    };
    switch (layout) {
      case EL::Binary:
        // A bare ">" inside template arguments would read as the end of the list, so this one
        // operator gets a second pair of parentheses: "((a) > (b))".
        if (op == ">") o += "(";
        paren(a);
        o += " ";
        o += op;
        o += " ";
        paren(b);
        if (op == ">") o += ")";
        break;
      case EL::Prefix:
        o += op;
        paren(a);
        break;
      case EL::Postfix:
        paren(a);
        o += op;
        break;
      case EL::Subscript:
        paren(a);
        o += "[";
        b->print(o);
        o += "]";
        break;
      case EL::Conditional:
        paren(a);
        o += " ? ";
        paren(b);
        o += " : ";
        paren(c);
        break;
      case EL::Member:
        a->print(o);
        o += op;
        b->print(o);
        break;
      case EL::Enclosing:
        o += op;
        a->print(o);
        o += text;
        break;
      case EL::Cast:
        o += op;
        o += "<";
        a->print(o);
        o += ">(";
        b->print(o);
        o += ")";
        break;
      case EL::Conversion:
        o += "(";
        a->print(o);
        o += ")(";
        print_list(o, list);
        o += ")";
        break;
      case EL::Call:
        a->print(o);
        o += "(";
        print_list(o, list);
        o += ")";
        break;
      case EL::InitList:
        // The type is absent for a plain "{...}" and present for "T{...}".
        if (a) a->print(o);
        o += "{";
        print_list(o, list);
        o += "}";
        break;
      case EL::Integer:
        // The length tells a literal suffix from a type name: "u", "l", "ul", "ll" and "ull" have
        // at most three characters and follow the number, longer names come before it as a cast.
        // So "Lj5E" prints "5u" and "Lc65E" prints "(char)65".
        if (op.size() > 3) {
          o += "(";
          o += op;
          o += ")";
        }
        // The mangled form writes a minus sign as 'n': "n3" becomes "-3".
        if (text.starts_with('n')) {
          o += "-";
          o += text.slice_from(1);
        } else {
          o += text;
        }
        if (op.size() <= 3) o += op;
        break;
      case EL::EnumLit:
        paren(a);
        if (text.starts_with('n')) {
          o += "-";
          o += text.slice_from(1);
        } else {
          o += text;
        }
        break;
      case EL::FunctionParam:
        o += "fp";
        o += text;
        break;
      case EL::Fold: {
        // a = pack, b = initialiser; text "l" marks a left fold.
        auto pack = [&] {
          o += "(";
          PackExpansionNode(a).print(o);
          o += ")";
        };
        // The four forms are "(... + (a))", "(b + ... + (a))", "((a) + ...)" and "((a) + ... +
        // b)". The pack is printed through a temporary expansion node, so its known elements are
        // listed.
        o += "(";
        if (text == "l") {
          if (b) {
            b->print(o);
            o += " ";
            o += op;
            o += " ";
          }
          o += "... ";
          o += op;
          o += " ";
          pack();
        } else {
          pack();
          o += " ";
          o += op;
          o += " ...";
          if (b) {
            o += " ";
            o += op;
            o += " ";
            b->print(o);
          }
        }
        o += ")";
        break;
      }
      case EL::Throw:
        o += "throw ";
        a->print(o);
        break;
      case EL::New:
        // op: "new" or "new[]"; list = placement; a = type; list2 = initialisers (has_init
        // when present). As llvm-cxxfilt-14 prints it: a global new ("gs", text "g") without
        // "::", and empty initialiser parentheses left out.
        o += op;
        o += " ";
        if (!list.empty()) {
          o += "(";
          print_list(o, list);
          o += ")";
        }
        a->print(o);
        if (has_init && !list2.empty()) {
          o += "(";
          print_list(o, list2);
          o += ")";
        }
        break;
      case EL::Delete:
        if (text == "g") o += "::";
        o += op;
        a->print(o);
        break;
      case EL::Global:
        o += "::";
        a->print(o);
        break;
      case EL::Qualified:
        a->print(o);
        o += "::";
        b->print(o);
        break;
      case EL::Braced:
        if (op == "[") {
          o += "[";
          a->print(o);
          o += "]";
        } else {
          o += ".";
          a->print(o);
        }
        // Designators chain without an equals sign: the field a with the value ".b = 1" prints as
        // ".a.b = 1". Only the last designator is followed by " = ".
        if (!is_braced(b)) o += " = ";
        b->print(o);
        break;
      case EL::BracedRange:
        o += "[";
        a->print(o);
        o += " ... ";
        b->print(o);
        o += "]";
        if (!is_braced(c)) o += " = ";
        c->print(o);
        break;
      case EL::StringLit:
        o += "\"<";
        a->print(o);
        o += ">\"";
        break;
    }
  }
  static bool is_braced(const Node* n) {
    // The kind must be tested first; the cast is valid for ExprNode alone.
    if (n->kind != K::Expr) return false;
    auto l = static_cast<const ExprNode*>(n)->layout;
    return l == EL::Braced || l == EL::BracedRange;
  }
  StrView base_name() const override {
    // Lets a destructor name or a nested name built on a::b find "b".
    if (layout == EL::Qualified) return b->base_name();
    return {};
  }

  EL layout;
  StrView op;
  const Node *a, *b, *c;
  StrView text;
  NodeArray list, list2;
  bool has_init = false;
};

// ---------------------------------------------------------------------------
// Memory

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  // Frees whole blocks from newest to oldest. Every node and node array of the parse is gone after
  // this, so printing must be finished before the Parser is destroyed.
  ~Arena() {
    while (blocks_) {
      Block* next = blocks_->next;
      lib::dealloc(blocks_, alignof(Block));
      blocks_ = next;
    }
  }
  void* alloc(size_t size) {
    // Rounds up to a multiple of 16, so every pointer handed out stays aligned for any node: 20
    // becomes 32, and 32 stays 32.
    size = (size + 15) & ~size_t{15};
    // Only the newest block is filled; what is left over in an older one is not used again. A
    // request larger than a normal block gets a block of its own size.
    if (!blocks_ || used_ + size > blocks_->size) {
      size_t bsize = size > kBlock ? size : kBlock;
      // Reached by names that use substitutions to build very large trees. The null result travels
      // up through make() and ends the parse.
      if (total_ + bsize > kMaxArena) return nullptr;
      auto* b = static_cast<Block*>(lib::try_alloc(sizeof(Block) + bsize, alignof(Block)));
      if (!b) return nullptr;
      b->next = blocks_;
      b->size = bsize;
      blocks_ = b;
      used_ = 0;
      total_ += bsize;
    }
    // The data starts right behind the header, whose 16-byte alignment keeps the data aligned as
    // well.
    void* p = reinterpret_cast<char*>(blocks_ + 1) + used_;
    used_ += size;
    return p;
  }

 private:
  struct alignas(16) Block {
    Block* next;
    size_t size;
  };
  static constexpr size_t kBlock = 4096 - sizeof(Block);
  Block* blocks_ = nullptr;
  size_t used_ = 0, total_ = 0;
};

// A growable list of node pointers.
class NodeList {
 public:
  NodeList() = default;
  NodeList(const NodeList&) = delete;
  ~NodeList() { lib::dealloc_array(items_); }
  // Doubles its space from 32 entries. When memory runs out the list stays as it was and false is
  // returned, which the parser treats like a syntax error.
  bool push(Node* n) {
    if (len_ == cap_) {
      size_t ncap = cap_ ? cap_ * 2 : 32;
      Node** ni = lib::try_alloc_array<Node*>(ncap);
      if (!ni) return false;
      for (size_t i = 0; i < len_; ++i) ni[i] = items_[i];
      lib::dealloc_array(items_);
      items_ = ni;
      cap_ = ncap;
    }
    items_[len_++] = n;
    return true;
  }
  size_t size() const { return len_; }
  Node* operator[](size_t i) const { return items_[i]; }
  void truncate(size_t n) {
    if (n < len_) len_ = n;
  }
  void clear() { len_ = 0; }
  Node* back() const { return len_ ? items_[len_ - 1] : nullptr; }
  // Exchanges the buffers without allocating, so setting the template parameters aside and
  // restoring them cannot fail.
  void swap(NodeList& o) {
    std::swap(items_, o.items_);
    std::swap(len_, o.len_);
    std::swap(cap_, o.cap_);
  }

 private:
  Node** items_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

// ---------------------------------------------------------------------------
// Parser

struct NameState {
  // Constructors, destructors and conversion operators have no return type in their encoding, even
  // when they are templates.
  bool ctor_dtor_conversion = false;
  // Describes the last component only. If it is a template, the first type after the name is the
  // return type; push_component clears the flag for each new component.
  bool ends_with_template_args = false;
  // Qualifiers of the member function. They stand at the start of the nested name but are printed
  // after the parameter list.
  unsigned cv = 0;
  RefQual ref = RefQual::None;
  // Size of forward_refs_ when this name began; entries from here on belong to it, earlier ones to
  // an enclosing name.
  size_t forward_refs_begin = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  // The input is the range [first, last) and needs no terminating NUL. first_ moves forward over
  // it as text is accepted.
  Parser(const char* first, const char* last) : first_(first), last_(last) {}

  // Succeeds only when the whole text has been used up. A dot after the encoding starts a suffix
  // that takes everything to the end; anything else left over makes the name invalid.
  Node* parse_mangled() {
    if (!consume("_Z")) return nullptr;
    Node* enc = parse_encoding();
    if (!enc) return nullptr;
    if (look() == '.') {
      enc = make<DotSuffixNode>(enc, StrView(first_, static_cast<size_t>(last_ - first_)));
      first_ = last_;
    }
    if (first_ != last_) return nullptr;
    return enc;
  }

 private:
  // --- input helpers
  char look(size_t i = 0) const {
    // Reading past the end gives NUL, which no production accepts, so callers can look several
    // characters ahead without a length check.
    return static_cast<size_t>(last_ - first_) > i ? first_[i] : '\0';
  }
  size_t left() const { return static_cast<size_t>(last_ - first_); }
  bool consume(char c) {
    if (look() == c) {
      ++first_;
      return true;
    }
    return false;
  }
  // Moves forward only on a full match, so alternatives can be tried one after another from the
  // same position.
  bool consume(StrView s) {
    if (left() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (first_[i] != s.data()[i]) return false;
    first_ += s.size();
    return true;
  }

  template <class T, class... A>
  T* make(A&&... args) {
    // Placement in the arena; null when the arena is full or memory has run out. Callers return
    // that null like any other failure.
    void* p = arena_.alloc(sizeof(T));
    if (!p) return nullptr;
    return ::new (p) T(std::forward<A>(args)...);
  }
  // Nodes made from parts that may be null (allocation or parse failure).
  template <class T, class... A>
  Node* make_if(bool ok, A&&... args) {
    // `ok` is the part that must not be null. Parts that may be missing, such as an array's bound,
    // are passed as arguments without being tested.
    return ok ? make<T>(std::forward<A>(args)...) : nullptr;
  }
  Node* name(StrView s) { return make<NameNode>(s); }

  // Refuses null, so that pushing the result of a failed parse reports the failure at once.
  bool push_name(Node* n) { return n && names_.push(n); }
  // Turns the nodes pushed since `begin` into an array in the arena and takes them off the scratch
  // stack. Lists nest because each production remembers its own start: with begin 2 and 5 names,
  // three are copied and two remain for the outer list. An empty list needs no memory.
  NodeArray pop_names(size_t begin) {
    NodeArray a;
    size_t n = names_.size() - begin;
    if (n == 0) return a;
    auto** items = static_cast<Node**>(arena_.alloc(n * sizeof(Node*)));
    if (!items) {
      // The empty array returned here looks like a valid empty list, so callers test oom_ after
      // popping.
      oom_ = true;
      names_.truncate(begin);
      return a;
    }
    for (size_t i = 0; i < n; ++i) items[i] = names_[begin + i];
    names_.truncate(begin);
    a.items = items;
    a.size = n;
    return a;
  }
  // Adds a component that later "S<id>_" references can name. The references go by position, so
  // the order and number of these calls must follow the mangling rules exactly; one call too many
  // shifts every later reference.
  bool add_sub(Node* n) { return n && subs_.push(n); }

  // Depth guard for every recursive production.
  struct Depth {
    // The destructor lowers the count on every way out, so early returns need no care.
    explicit Depth(Parser* p) : p(p) { ++p->depth_; }
    ~Depth() { --p->depth_; }
    bool ok() const { return p->depth_ <= kMaxDepth; }
    Parser* p;
  };

  // --- numbers
  StrView parse_number(bool allow_negative = false) {
    // Returns the digits as text, with the leading 'n' if negative numbers are allowed and one is
    // there. An empty view means that no digit was found.
    const char* start = first_;
    if (allow_negative) consume('n');
    if (!is_digit(look())) return {};
    while (is_digit(look())) ++first_;
    return StrView(start, static_cast<size_t>(first_ - start));
  }
  // A positive decimal number; false on failure.
  bool parse_positive(size_t* out) {
    if (!is_digit(look())) return false;
    size_t v = 0;
    while (is_digit(look())) {
      // Leaves room for one more digit before multiplying, so the value cannot wrap. Zero is
      // accepted here; callers that must not have it test for it.
      if (v > (SIZE_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<size_t>(*first_++ - '0');
    }
    *out = v;
    return true;
  }
  // A number in base 36 with digits and capital letters: "1A" is 1 * 36 + 10 = 46.
  bool parse_seq_id(size_t* out) {
    if (!(is_digit(look()) || (look() >= 'A' && look() <= 'Z'))) return false;
    size_t v = 0;
    while (is_digit(look()) || (look() >= 'A' && look() <= 'Z')) {
      size_t d = is_digit(look()) ? static_cast<size_t>(look() - '0')
                                  : static_cast<size_t>(look() - 'A' + 10);
      if (v > (SIZE_MAX - 35) / 36) return false;
      v = v * 36 + d;
      ++first_;
    }
    *out = v;
    return true;
  }
  StrView parse_bare_source_name() {
    size_t n;
    // The length comes from the input, so it is compared with what is left before it is used. As
    // length 0 is refused too, an empty result always means failure.
    if (!parse_positive(&n) || n == 0 || n > left()) return {};
    StrView s(first_, n);
    first_ += n;
    return s;
  }
  // The three letters are accepted in this order only, each at most once. Letters in another order
  // are left for the caller, who then reads a further qualified type.
  unsigned parse_cv() {
    unsigned q = kNoQuals;
    if (consume('r')) q |= kRestrict;
    if (consume('V')) q |= kVolatile;
    if (consume('K')) q |= kConst;
    return q;
  }
  // Skips the number that tells apart local entities of the same name; it is not printed. The
  // forms are "_5", "__12_" and plain digits that run to the end of the input. If a form is
  // incomplete, as in "__12", the cursor stays put and the caller fails on the rest.
  void parse_discriminator() {
    if (look() == '_') {
      if (is_digit(look(1))) {
        first_ += 2;
      } else if (look(1) == '_') {
        const char* t = first_ + 2;
        while (t != last_ && is_digit(*t)) ++t;
        if (t != last_ && *t == '_') first_ = t + 1;
      }
    } else if (is_digit(look())) {
      const char* t = first_ + 1;
      while (t != last_ && is_digit(*t)) ++t;
      if (t == last_) first_ = last_;
    }
  }

  // --- encodings and names
  bool end_of_encoding() const {
    // Tells whether parameter types follow. 'E' closes an enclosing construct, '.' begins a
    // suffix, and neither they nor '_' can start a type.
    return left() == 0 || look() == 'E' || look() == '.' || look() == '_';
  }

  // The template parameters of an encoding are unrelated to those of the context
  // it appears in (a local name inside a template argument, for one).
  Node* parse_encoding() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    NodeList saved_params;
    // The new list is empty, so the swap both saves the outer parameters and clears them for this
    // encoding. Both values are restored after a failed parse as well.
    saved_params.swap(outer_params_);
    size_t saved_levels = tparam_levels_;
    tparam_levels_ = 0;
    Node* n = parse_encoding_inner();
    outer_params_.swap(saved_params);
    tparam_levels_ = saved_levels;
    return n;
  }

  // Reads the name, then a return type where there is one, then the parameters. For "_Z1fIiEvT_"
  // the name is f<int>; it ends in template arguments, so "v" is the return type, and "T_" is
  // looked up as int, giving "void f<int>(int)".
  Node* parse_encoding_inner() {
    if (look() == 'G' || look() == 'T') return parse_special_name();
    NameState st;
    st.forward_refs_begin = forward_refs_.size();
    Node* n = parse_name(&st);
    if (!n) return nullptr;
    // Must come after the name, whose template arguments supply the values, and before anything
    // that ends the encoding, since the list is cut back here.
    if (!resolve_forward_refs(st)) return nullptr;
    // Nothing follows the name: it is a variable or a function without its signature, and it
    // prints without parentheses.
    if (end_of_encoding()) return n;
    Node* ret = nullptr;
    if (!st.ctor_dtor_conversion && st.ends_with_template_args) {
      ret = parse_type();
      if (!ret) return nullptr;
    }
    // A single 'v' stands for an empty parameter list and is not printed as "void".
    if (consume('v')) return make<EncodingNode>(ret, n, NodeArray(), st.cv, st.ref);
    size_t begin = names_.size();
    do {
      if (!push_name(parse_type())) return nullptr;
    } while (!end_of_encoding());
    NodeArray params = pop_names(begin);
    if (oom_) return nullptr;
    return make<EncodingNode>(ret, n, params, st.cv, st.ref);
  }

  // Gives each forward reference made since this name began the argument it stands for. An index
  // beyond the arguments makes the name invalid.
  bool resolve_forward_refs(NameState& st) {
    for (size_t i = st.forward_refs_begin; i < forward_refs_.size(); ++i) {
      auto* fr = static_cast<ForwardRefNode*>(forward_refs_[i]);
      if (fr->index >= outer_params_.size()) return false;
      fr->ref = outer_params_[fr->index];
    }
    forward_refs_.truncate(st.forward_refs_begin);
    return true;
  }

  // Reads "h<number>_" or "v<number>_<number>_" and drops the numbers, which are not printed.
  bool parse_call_offset() {
    if (consume('h')) return !parse_number(true).empty() && consume('_');
    if (consume('v'))
      return !parse_number(true).empty() && consume('_') && !parse_number(true).empty() &&
             consume('_');
    return false;
  }

  Node* parse_special_name() {
    if (look() == 'T') {
      char c = look(1);
      StrView prefix;
      switch (c) {
        case 'A': {
          first_ += 2;
          Node* a = parse_template_arg();
          return make_if<SpecialNode>(a, "template parameter object for ", a);
        }
        case 'V':
          prefix = "vtable for ";
          break;
        case 'T':
          prefix = "VTT for ";
          break;
        case 'I':
          prefix = "typeinfo for ";
          break;
        case 'S':
          prefix = "typeinfo name for ";
          break;
        case 'h':
        case 'v': {
          // Skips only the 'T': parse_call_offset has to see the 'h' or 'v' itself to know which
          // form follows.
          first_ += 1;
          if (!parse_call_offset()) return nullptr;
          Node* e = parse_encoding();
          return make_if<SpecialNode>(e, c == 'h' ? "non-virtual thunk to " : "virtual thunk to ",
                                      e);
        }
        case 'c': {
          first_ += 2;
          // A covariant thunk carries two offsets, each with its own letter.
          if (!parse_call_offset() || !parse_call_offset()) return nullptr;
          Node* e = parse_encoding();
          return make_if<SpecialNode>(e, "covariant return thunk to ", e);
        }
        case 'C': {
          first_ += 2;
          Node* ft = parse_type();
          if (!ft || parse_number(true).empty() || !consume('_')) return nullptr;
          Node* st = parse_type();
          // The mangled order is the reverse of the printed one: the second type is the one whose
          // vtable it is, and the first follows "-in-".
          return make_if<CtorVtableNode>(st, st, ft);
        }
        case 'W':
        case 'H': {
          first_ += 2;
          Node* n = parse_name(nullptr);
          return make_if<SpecialNode>(n,
                                      c == 'W' ? "thread-local wrapper routine for "
                                               : "thread-local initialization routine for ",
                                      n);
        }
        default:
          return nullptr;
      }
      // The cases that only set a prefix arrive here with both letters still unread.
      first_ += 2;
      Node* t = parse_type();
      return make_if<SpecialNode>(t, prefix, t);
    }
    if (look() == 'G') {
      if (look(1) == 'V') {
        first_ += 2;
        Node* n = parse_name(nullptr);
        return make_if<SpecialNode>(n, "guard variable for ", n);
      }
      if (look(1) == 'R') {
        first_ += 2;
        Node* n = parse_name(nullptr);
        if (!n) return nullptr;
        size_t count;
        bool seq = parse_seq_id(&count);
        // The sequence number may be missing, but if there is one it must be closed by '_'.
        if (!consume('_') && seq) return nullptr;
        return make<SpecialNode>("reference temporary for ", n);
      }
    }
    return nullptr;
  }

  // `st` collects facts about a function's name. Callers that read a name as part of a type pass
  // null, and its template arguments then do not replace the ones that "T_" refers to.
  Node* parse_name(NameState* st) {
    Depth d(this);
    if (!d.ok()) return nullptr;
    if (look() == 'N') return parse_nested_name(st);
    if (look() == 'Z') return parse_local_name(st);
    Node* result;
    // "St" is the prefix for std and not a reference to an earlier component.
    bool is_sub = look() == 'S' && look(1) != 't';
    if (is_sub)
      result = parse_substitution();
    else
      result = parse_unscoped_name(st);
    if (!result) return nullptr;
    if (look() == 'I') {
      // The template's name without its arguments can be referred to later. A name that came from
      // a substitution is in the table already.
      if (!is_sub && !add_sub(result)) return nullptr;
      Node* ta = parse_template_args(st != nullptr);
      if (!ta) return nullptr;
      if (st) st->ends_with_template_args = true;
      return make<NameWithArgsNode>(result, ta);
    }
    // A substitution alone is a type, not a name; parse_type handles that case before it gets
    // here.
    if (is_sub) return nullptr;
    return result;
  }

  Node* parse_unscoped_name(NameState* st) {
    bool is_std = consume("St");
    // The mark for internal linkage has no printed form.
    consume('L');
    Node* r = parse_unqualified_name(st);
    if (r && is_std) r = make<StdQualifiedNode>(r);
    return r;
  }

  // Reads "Z", the enclosing function, "E", and then the local entity. An 's' in place of the
  // entity stands for a string literal, and a 'd' for something inside a default argument, whose
  // number is dropped.
  Node* parse_local_name(NameState* st) {
    if (!consume('Z')) return nullptr;
    Node* enc = parse_encoding();
    if (!enc || !consume('E')) return nullptr;
    if (consume('s')) {
      parse_discriminator();
      Node* lit = name("string literal");
      return make_if<LocalNode>(lit, enc, lit);
    }
    if (consume('d')) {
      parse_number(true);
      if (!consume('_')) return nullptr;
      Node* n = parse_name(st);
      return make_if<LocalNode>(n, enc, n);
    }
    Node* entity = parse_name(st);
    if (!entity) return nullptr;
    parse_discriminator();
    return make<LocalNode>(enc, entity);
  }

  // Reads the components between 'N' and 'E' into a chain that grows to the right. Each prefix
  // becomes a substitution candidate as soon as it is complete: "N3foo3barE" adds foo and then
  // foo::bar.
  Node* parse_nested_name(NameState* st) {
    if (!consume('N')) return nullptr;
    unsigned cv = parse_cv();
    RefQual ref = RefQual::None;
    if (consume('O'))
      ref = RefQual::RValue;
    else if (consume('R'))
      ref = RefQual::LValue;
    if (st) {
      st->cv = cv;
      st->ref = ref;
    }
    Node* so_far = nullptr;
    auto push_component = [&](Node* comp) {
      if (!comp) return false;
      so_far = so_far ? make<NestedNode>(so_far, comp) : comp;
      // Cleared for each component, so that in A<int>::f the arguments of A do not make f look
      // like a template.
      if (st) st->ends_with_template_args = false;
      return so_far != nullptr;
    };
    if (consume("St")) {
      // std on its own gets no place in the substitution table.
      so_far = name("std");
      if (!so_far) return nullptr;
    }
    while (!consume('E')) {
      if (left() == 0) return nullptr;
      consume('L');
      // Marks a closure belonging to a data member. Nothing is printed, but there must be a member
      // name before it.
      if (consume('M')) {
        if (!so_far) return nullptr;
        continue;
      }
      if (look() == 'T') {
        if (!push_component(parse_template_param()) || !add_sub(so_far)) return nullptr;
        continue;
      }
      if (look() == 'I') {
        // Later lists replace earlier ones as the meaning of "T_", so for A<int>::f<char> the
        // parameter T_ is char.
        Node* ta = parse_template_args(st != nullptr);
        if (!ta || !so_far) return nullptr;
        so_far = make<NameWithArgsNode>(so_far, ta);
        if (!so_far) return nullptr;
        if (st) st->ends_with_template_args = true;
        if (!add_sub(so_far)) return nullptr;
        continue;
      }
      if (look() == 'D' && (look(1) == 't' || look(1) == 'T')) {
        if (!push_component(parse_decltype()) || !add_sub(so_far)) return nullptr;
        continue;
      }
      if (look() == 'S' && look(1) != 't') {
        Node* s = parse_substitution();
        if (!push_component(s)) return nullptr;
        // A substitution that opens the name is not entered again.
        if (so_far != s && !add_sub(s)) return nullptr;
        continue;
      }
      // The types "Dt" and "DT" were taken above and "DC" is a structured binding, so any other
      // 'D' has to be a destructor.
      if (look() == 'C' || (look() == 'D' && look(1) != 'C')) {
        if (!so_far) return nullptr;
        if (so_far->kind == K::SpecialSub) {
          auto sk = static_cast<SpecialSubNode*>(so_far)->sub;
          if (sk != SubKind::Allocator && sk != SubKind::BasicString) {
            // A new node is made and the old one is left alone, because other places in the tree
            // may share it and must keep the short form.
            so_far = make<SpecialSubNode>(sk, true);
            if (!so_far) return nullptr;
          }
        }
        if (!push_component(parse_ctor_dtor_name(so_far, st))) return nullptr;
        // Tags behind a constructor are read here; parse_unqualified_name does this for the other
        // names.
        so_far = parse_abi_tags(so_far);
        if (!so_far || !add_sub(so_far)) return nullptr;
        continue;
      }
      if (!push_component(parse_unqualified_name(st)) || !add_sub(so_far)) return nullptr;
    }
    if (!so_far || subs_.size() == 0) return nullptr;
    // The complete name is not a candidate by itself, so the last entry is removed. If the name is
    // used as a type, parse_type adds it again.
    subs_.truncate(subs_.size() - 1);
    return so_far;
  }

  Node* parse_ctor_dtor_name(Node* so_far, NameState* st) {
    if (consume('C')) {
      bool inherited = consume('I');
      if (look() < '1' || look() > '5') return nullptr;
      ++first_;
      if (st) st->ctor_dtor_conversion = true;
      // An inherited constructor also names its base class. That name must be read to get past it,
      // but it is not printed.
      if (inherited && !parse_name(st)) return nullptr;
      return make<CtorDtorNode>(so_far, false);
    }
    // The digit tells apart variants of the same destructor, and they all print alike.
    if (look() == 'D' &&
        (look(1) == '0' || look(1) == '1' || look(1) == '2' || look(1) == '4' || look(1) == '5')) {
      first_ += 2;
      if (st) st->ctor_dtor_conversion = true;
      return make<CtorDtorNode>(so_far, true);
    }
    return nullptr;
  }

  // Each tag wraps the name once more: "B5cxx11" adds "[abi:cxx11]". Returns the node unchanged
  // when no tag follows, and null when a tag has no valid name.
  Node* parse_abi_tags(Node* n) {
    while (n && consume('B')) {
      StrView tag = parse_bare_source_name();
      if (tag.empty()) return nullptr;
      n = make<AbiTagNode>(n, tag);
    }
    return n;
  }

  // The first character decides: 'U' for closures and unnamed types, a digit for an ordinary name,
  // "DC" for a structured binding, and otherwise an operator.
  Node* parse_unqualified_name(NameState* st) {
    Node* r;
    if (look() == 'U') {
      r = parse_unnamed_type_name(st);
    } else if (look() >= '1' && look() <= '9') {
      r = parse_source_name();
    } else if (consume("DC")) {
      // Structured binding: [a, b]
      size_t begin = names_.size();
      do {
        if (!push_name(parse_source_name())) return nullptr;
      } while (!consume('E'));
      NodeArray a = pop_names(begin);
      if (oom_) return nullptr;
      Node* list = make<ArgPackNode>(a);
      r = nullptr;
      if (list) {
        auto* e = make<ExprNode>(EL::Enclosing, "[", list);
        if (e) e->text = "]";
        r = e;
      }
    } else {
      r = parse_operator_name(st);
    }
    return r ? parse_abi_tags(r) : nullptr;
  }

  Node* parse_source_name() {
    StrView s = parse_bare_source_name();
    if (s.empty()) return nullptr;
    // The compiler's name for an unnamed namespace begins with this text and can go on with more,
    // so only the start is compared.
    if (s.starts_with("_GLOBAL__N")) return name("(anonymous namespace)");
    return name(s);
  }

  Node* parse_unnamed_type_name(NameState* st) {
    // When the closure is part of the function's own name, template arguments read earlier do not
    // apply to its parameters. With no level left, "T_" in its signature is taken as "auto".
    if (st) tparam_levels_ = 0;
    if (consume("Ut")) {
      StrView count = parse_number();
      if (!consume('_')) return nullptr;
      return make<UnnamedNode>(count);
    }
    if (consume("Ul")) {
      // Explicit template parameter lists of lambdas are not read.
      if (look() == 'T' && (look(1) == 'y' || look(1) == 'p' || look(1) == 't' || look(1) == 'n'))
        return nullptr;
      size_t saved_level = lambda_level_;
      bool saved_in = in_lambda_params_;
      // Remembers the template level at which the closure's own parameters begin.
      // parse_template_param compares with it, which is how "UlT_E_" becomes 'lambda'(auto).
      lambda_level_ = tparam_levels_;
      in_lambda_params_ = true;
      size_t begin = names_.size();
      bool ok = true;
      if (!consume("vE")) {
        do {
          if (!push_name(parse_type())) {
            ok = false;
            break;
          }
        } while (!consume('E'));
      }
      // Restored before the failure test and before the count is read, because closures can nest
      // in each other's parameter lists.
      lambda_level_ = saved_level;
      in_lambda_params_ = saved_in;
      if (!ok) return nullptr;
      NodeArray params = pop_names(begin);
      if (oom_) return nullptr;
      StrView count = parse_number();
      if (!consume('_')) return nullptr;
      return make<ClosureNode>(params, count);
    }
    if (consume("Ub")) {
      parse_number();
      if (!consume('_')) return nullptr;
      return name("'block-literal'");
    }
    return nullptr;
  }

  // One operator: its two-letter code, the class that tells parse_expr which operands follow, and
  // its spelling. The blanks in the spellings matter: a leading one separates "operator" from a
  // word such as new, and a trailing one tells alignof, sizeof and typeid from the named casts,
  // which have the same class 'o'.
  struct OpInfo {
    const char code[3];
    // 'b' binary, 'p' prefix, 'x' postfix/prefix, 'c' call, 'a' array/subscript,
    // 'm' member access, 'q' conditional, 'n' new, 'd' delete, 'o' other (name only),
    // 'v' conversion.
    char type;
    const char* name;  // as in "operator<name>"
  };
  static const OpInfo* find_op(char a, char b) {
    static const OpInfo kOps[] = {
        {"aN", 'b', "&="},          {"aS", 'b', "="},
        {"aa", 'b', "&&"},          {"ad", 'p', "&"},
        {"an", 'b', "&"},           {"at", 'o', "alignof "},
        {"aw", 'p', " co_await"},   {"az", 'o', "alignof "},
        {"cc", 'o', "const_cast"},  {"cl", 'c', "()"},
        {"cm", 'b', ","},           {"co", 'p', "~"},
        {"cv", 'v', "<cast>"},      {"dV", 'b', "/="},
        {"da", 'd', " delete[]"},   {"dc", 'o', "dynamic_cast"},
        {"de", 'p', "*"},           {"dl", 'd', " delete"},
        {"ds", 'm', ".*"},          {"dt", 'm', "."},
        {"dv", 'b', "/"},           {"eO", 'b', "^="},
        {"eo", 'b', "^"},           {"eq", 'b', "=="},
        {"ge", 'b', ">="},          {"gt", 'b', ">"},
        {"ix", 'a', "[]"},          {"lS", 'b', "<<="},
        {"le", 'b', "<="},          {"ls", 'b', "<<"},
        {"lt", 'b', "<"},           {"mI", 'b', "-="},
        {"mL", 'b', "*="},          {"mi", 'b', "-"},
        {"ml", 'b', "*"},           {"mm", 'x', "--"},
        {"na", 'n', " new[]"},      {"ne", 'b', "!="},
        {"ng", 'p', "-"},           {"nt", 'p', "!"},
        {"nw", 'n', " new"},        {"oR", 'b', "|="},
        {"oo", 'b', "||"},          {"or", 'b', "|"},
        {"pL", 'b', "+="},          {"pl", 'b', "+"},
        {"pm", 'b', "->*"},         {"pp", 'x', "++"},
        {"ps", 'p', "+"},           {"pt", 'm', "->"},
        {"qu", 'q', "?"},           {"rM", 'b', "%="},
        {"rS", 'b', ">>="},         {"rc", 'o', "reinterpret_cast"},
        {"rm", 'b', "%"},           {"rs", 'b', ">>"},
        {"sc", 'o', "static_cast"}, {"ss", 'b', "<=>"},
        {"st", 'o', "sizeof "},     {"sz", 'o', "sizeof "},
        {"te", 'o', "typeid "},     {"ti", 'o', "typeid "},
    };
    // A linear search that compares both letters. A null result means that the text is no
    // operator, which also covers the NULs look() gives at the end.
    for (const auto& op : kOps)
      if (op.code[0] == a && op.code[1] == b) return &op;
    return nullptr;
  }

  Node* parse_operator_name(NameState* st) {
    // Reading ahead without moving the cursor leaves the literal and vendor operators below a
    // chance when the code is not in the table.
    const OpInfo* op = find_op(look(), look(1));
    if (op) {
      first_ += 2;
      if (op->type == 'v') {
        bool saved_try = try_template_args_, saved_permit = permit_forward_refs_;
        // An 'I' behind the type holds the arguments of the operator and not of the type, so
        // parse_type must leave it alone.
        try_template_args_ = false;
        // The target type may use parameters whose arguments come after it. In "_ZN1AcvT_IiEEv"
        // the "T_" is read before "IiE"; it becomes a forward reference, later resolved to int,
        // and the name prints as "A::operator int<int>()".
        permit_forward_refs_ = permit_forward_refs_ || st != nullptr;
        Node* ty = parse_type();
        try_template_args_ = saved_try;
        permit_forward_refs_ = saved_permit;
        if (!ty) return nullptr;
        if (st) st->ctor_dtor_conversion = true;
        return make<ConversionOpNode>(ty);
      }
      // Operators that have no operator-function spelling.
      StrView n = op->name;
      if (op->code[0] == 'a' && (op->code[1] == 't' || op->code[1] == 'z')) return nullptr;
      if (op->code[0] == 's' && (op->code[1] == 't' || op->code[1] == 'z')) return nullptr;
      if (op->code[0] == 't') return nullptr;
      if (op->type == 'o') return nullptr;  // casts
      if (op->type == 'm' && n == ".") return nullptr;
      if (op->type == 'm' && n == ".*") return nullptr;
      if (op->type == 'q') return nullptr;
      // "operator" followed by the spelling; new/delete/co_await carry their blank.
      size_t len = 8 + n.size();
      auto* buf = static_cast<char*>(arena_.alloc(len));
      if (!buf) return nullptr;
      const char* word = "operator";
      for (size_t i = 0; i < 8; ++i) buf[i] = word[i];
      for (size_t i = 0; i < n.size(); ++i) buf[8 + i] = n.data()[i];
      return name(StrView(buf, len));
    }
    if (consume("li")) {
      Node* n = parse_source_name();
      return make_if<LiteralOpNode>(n, n);
    }
    if (look() == 'v' && is_digit(look(1))) {
      // Skips the 'v' and the digit for the number of operands; the name follows.
      first_ += 2;
      Node* n = parse_source_name();
      return make_if<ConversionOpNode>(n, n);
    }
    return nullptr;
  }

  // --- substitutions and template parameters
  Node* parse_substitution() {
    if (!consume('S')) return nullptr;
    // Small letters are fixed abbreviations for std names and do not use the table.
    if (look() >= 'a' && look() <= 'z') {
      SubKind k;
      switch (look()) {
        case 'a':
          k = SubKind::Allocator;
          break;
        case 'b':
          k = SubKind::BasicString;
          break;
        case 'd':
          k = SubKind::IOStream;
          break;
        case 'i':
          k = SubKind::IStream;
          break;
        case 'o':
          k = SubKind::OStream;
          break;
        case 's':
          k = SubKind::String;
          break;
        default:
          return nullptr;
      }
      ++first_;
      Node* sub = make<SpecialSubNode>(k, false);
      if (!sub) return nullptr;
      Node* tagged = parse_abi_tags(sub);
      // A tagged abbreviation is a new entity and becomes a candidate. If reading the tags failed,
      // `tagged` is null, also differs from sub, and is refused by add_sub.
      if (tagged != sub) {
        if (!add_sub(tagged)) return nullptr;
        sub = tagged;
      }
      return sub;
    }
    // The first candidate has no number, so the numbers are shifted by one: "S_" is entry 0, "S0_"
    // entry 1 and "SA_" entry 11. Only entries already in the table can be named.
    if (consume('_')) return subs_.size() ? subs_[0] : nullptr;
    size_t index;
    if (!parse_seq_id(&index)) return nullptr;
    ++index;
    if (!consume('_') || index >= subs_.size()) return nullptr;
    return subs_[index];
  }

  // Reads "T_" as parameter 0, "T0_" as 1 and "T1_" as 2. With "TL<n>_" in front it names an outer
  // level, again counted with a shift of one.
  Node* parse_template_param() {
    if (!consume('T')) return nullptr;
    size_t level = 0;
    if (consume('L')) {
      if (!parse_positive(&level)) return nullptr;
      ++level;
      if (!consume('_')) return nullptr;
    }
    size_t index = 0;
    if (!consume('_')) {
      if (!parse_positive(&index)) return nullptr;
      ++index;
      if (!consume('_')) return nullptr;
    }
    // In the type of a conversion operator the arguments are not yet known, so a placeholder is
    // recorded in place of a lookup.
    if (permit_forward_refs_ && level == 0) {
      Node* fr = make<ForwardRefNode>(index);
      if (!fr || !forward_refs_.push(fr)) return nullptr;
      return fr;
    }
    // The level test comes first: outer_params_ may still hold entries while tparam_levels_ is 0,
    // and they must not be used then.
    if (level >= tparam_levels_ || index >= outer_params_.size()) {
      // A generic lambda's "auto" parameters are its own template parameters.
      if (in_lambda_params_ && level == lambda_level_) return name("auto");
      return nullptr;
    }
    return outer_params_[index];
  }

  // With `tag` set the arguments belong to the name of the function being read and become what
  // "T_", "T0_" and so on refer to. Without it the list is only printed. The old parameters are
  // cleared first, so the last list read counts.
  Node* parse_template_args(bool tag = false) {
    Depth d(this);
    if (!d.ok() || !consume('I')) return nullptr;
    if (tag) {
      outer_params_.clear();
      tparam_levels_ = 1;
    }
    size_t begin = names_.size();
    while (!consume('E')) {
      if (left() == 0) return nullptr;
      if (tag) {
        size_t saved = tparam_levels_;
        // While an argument is being read, the parameters of the unfinished list are switched off.
        tparam_levels_ = 0;
        Node* arg = parse_template_arg();
        tparam_levels_ = saved;
        if (!push_name(arg)) return nullptr;
        Node* entry = arg;
        // A pack needs two forms. The list prints the ArgPackNode with all its elements, while
        // "T_" must give one element at a time inside an expansion. For "_Z1fIJicEEvDpT_" this
        // gives "void f<int, char>(int, char)".
        if (arg->kind == K::ArgPack) {
          entry = make<ParamPackNode>(static_cast<ArgPackNode*>(arg)->elems);
          if (!entry) return nullptr;
        }
        if (!outer_params_.push(entry)) return nullptr;
      } else {
        if (!push_name(parse_template_arg())) return nullptr;
      }
    }
    NodeArray args = pop_names(begin);
    if (oom_) return nullptr;
    return make<TemplateArgsNode>(args);
  }

  // 'X' wraps an expression, 'J' a pack of further arguments and 'L' a literal or a named entity;
  // everything else is a type. A pack may be empty and may contain packs.
  Node* parse_template_arg() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    switch (look()) {
      case 'X': {
        ++first_;
        Node* e = parse_expr();
        if (!e || !consume('E')) return nullptr;
        return e;
      }
      case 'J': {
        ++first_;
        size_t begin = names_.size();
        while (!consume('E')) {
          if (left() == 0 || !push_name(parse_template_arg())) return nullptr;
        }
        NodeArray args = pop_names(begin);
        if (oom_) return nullptr;
        return make<ArgPackNode>(args);
      }
      case 'L': {
        if (look(1) == 'Z') {
          first_ += 2;
          Node* e = parse_encoding();
          if (!e || !consume('E')) return nullptr;
          return e;
        }
        return parse_expr_primary();
      }
      default:
        return parse_type();
    }
  }

  // --- types
  Node* parse_type() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    Node* result = nullptr;
    switch (look()) {
      case 'r':
      case 'V':
      case 'K': {
        // Qualifiers in front of a function type belong to the function, as in a const member
        // function type, and parse_function_type reads them itself. Looking ahead past them
        // decides which of the two readers gets the text.
        size_t after = 0;
        if (look(after) == 'r') ++after;
        if (look(after) == 'V') ++after;
        if (look(after) == 'K') ++after;
        char f = look(after), g = look(after + 1);
        if (f == 'F' || (f == 'D' && (g == 'o' || g == 'O' || g == 'w' || g == 'x'))) {
          result = parse_function_type();
          break;
        }
        result = parse_qualified_type();
        break;
      }
      case 'U':
        result = parse_qualified_type();
        break;
      case 'v':
        // The built-in types return directly and skip the add_sub at the end, because they are
        // never substitution candidates.
        ++first_;
        return name("void");
      case 'w':
        ++first_;
        return name("wchar_t");
      case 'b':
        ++first_;
        return name("bool");
      case 'c':
        ++first_;
        return name("char");
      case 'a':
        ++first_;
        return name("signed char");
      case 'h':
        ++first_;
        return name("unsigned char");
      case 's':
        ++first_;
        return name("short");
      case 't':
        ++first_;
        return name("unsigned short");
      case 'i':
        ++first_;
        return name("int");
      case 'j':
        ++first_;
        return name("unsigned int");
      case 'l':
        ++first_;
        return name("long");
      case 'm':
        ++first_;
        return name("unsigned long");
      case 'x':
        ++first_;
        return name("long long");
      case 'y':
        ++first_;
        return name("unsigned long long");
      case 'n':
        ++first_;
        return name("__int128");
      case 'o':
        ++first_;
        return name("unsigned __int128");
      case 'f':
        ++first_;
        return name("float");
      case 'd':
        ++first_;
        return name("double");
      case 'e':
        ++first_;
        return name("long double");
      case 'g':
        ++first_;
        return name("__float128");
      case 'z':
        ++first_;
        return name("...");
      case 'u': {
        ++first_;
        StrView s = parse_bare_source_name();
        if (s.empty()) return nullptr;
        // A vendor's own type, unlike the other built-in ones, does become a candidate, so it
        // leaves through the common end.
        result = name(s);
        break;
      }
      case 'D':
        switch (look(1)) {
          case 'd':
            first_ += 2;
            return name("decimal64");
          case 'e':
            first_ += 2;
            return name("decimal128");
          case 'f':
            first_ += 2;
            return name("decimal32");
          case 'h':
            first_ += 2;
            return name("half");
          case 'F': {
            first_ += 2;
            StrView n = parse_number();
            if (n.empty() || !consume('_')) return nullptr;
            // The name is put together in the arena: 6 characters for "_Float" and then the
            // digits, so "DF16_" gives "_Float16".
            auto* buf = static_cast<char*>(arena_.alloc(6 + n.size()));
            if (!buf) return nullptr;
            const char* w = "_Float";
            for (size_t i = 0; i < 6; ++i) buf[i] = w[i];
            for (size_t i = 0; i < n.size(); ++i) buf[6 + i] = n.data()[i];
            return name(StrView(buf, 6 + n.size()));
          }
          case 'i':
            first_ += 2;
            return name("char32_t");
          case 's':
            first_ += 2;
            return name("char16_t");
          case 'u':
            first_ += 2;
            return name("char8_t");
          case 'a':
            first_ += 2;
            return name("auto");
          case 'c':
            first_ += 2;
            return name("decltype(auto)");
          case 'n':
            first_ += 2;
            return name("std::nullptr_t");
          case 't':
          case 'T':
            result = parse_decltype();
            break;
          case 'v':
            result = parse_vector_type();
            break;
          case 'p': {
            first_ += 2;
            Node* c = parse_type();
            if (!c) return nullptr;
            result = make<PackExpansionNode>(c);
            break;
          }
          case 'o':
          case 'O':
          case 'w':
          case 'x':
            result = parse_function_type();
            break;
          default:
            return nullptr;
        }
        break;
      case 'F':
        result = parse_function_type();
        break;
      case 'A':
        result = parse_array_type();
        break;
      case 'M':
        result = parse_ptr_to_member_type();
        break;
      case 'T': {
        // These letters introduce struct, union or enum and would otherwise be taken for a
        // template parameter.
        if (look(1) == 's' || look(1) == 'u' || look(1) == 'e') {
          result = parse_class_enum_type();
          break;
        }
        result = parse_template_param();
        if (!result) return nullptr;
        // A parameter that is itself a template can have arguments. It is then a candidate both
        // alone and with its arguments.
        if (try_template_args_ && look() == 'I') {
          if (!add_sub(result)) return nullptr;
          Node* ta = parse_template_args();
          if (!ta) return nullptr;
          result = make<NameWithArgsNode>(result, ta);
        }
        break;
      }
      case 'P': {
        ++first_;
        // The pointee is read first and therefore gets the lower number: in "PKc", "char const"
        // becomes "S_" and "char const*" becomes "S0_". References and the other wrappers keep the
        // same order.
        Node* p = parse_type();
        result = make_if<PointerNode>(p, p);
        break;
      }
      case 'R':
      case 'O': {
        bool rv = look() == 'O';
        ++first_;
        Node* p = parse_type();
        result = make_if<ReferenceNode>(p, p, rv);
        break;
      }
      case 'C': {
        ++first_;
        Node* p = parse_type();
        result = make_if<PostfixQualNode>(p, p, " complex");
        break;
      }
      case 'G': {
        ++first_;
        Node* p = parse_type();
        result = make_if<PostfixQualNode>(p, p, " imaginary");
        break;
      }
      case 'S': {
        // A plain substitution returns without a new entry, as it is in the table already. With
        // template arguments it is a new type and goes through the common end. "St" is left to the
        // class name below.
        if (look(1) && look(1) != 't') {
          Node* sub = parse_substitution();
          if (!sub) return nullptr;
          if (try_template_args_ && look() == 'I') {
            Node* ta = parse_template_args();
            if (!ta) return nullptr;
            result = make<NameWithArgsNode>(sub, ta);
            break;
          }
          return sub;
        }
        result = parse_class_enum_type();
        break;
      }
      default:
        result = parse_class_enum_type();
        break;
    }
    // The common end for compound and named types: each becomes a candidate once it is complete. A
    // null result from any case stops here.
    if (!result || !add_sub(result)) return nullptr;
    return result;
  }

  Node* parse_qualified_type() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    // A vendor qualifier wraps whatever follows, which may be further qualifiers, so the function
    // calls itself.
    if (consume('U')) {
      StrView qual = parse_bare_source_name();
      if (qual.empty()) return nullptr;
      Node* ta = nullptr;
      if (look() == 'I') {
        ta = parse_template_args();
        if (!ta) return nullptr;
      }
      Node* child = parse_qualified_type();
      return make_if<VendorQualNode>(child, child, qual, ta);
    }
    unsigned q = parse_cv();
    Node* t = parse_type();
    if (!t) return nullptr;
    // Without qualifiers the type is returned as it is, so no node is made that would print
    // nothing of its own.
    if (q != kNoQuals) t = make<QualNode>(t, q);
    return t;
  }

  Node* parse_function_type() {
    // The parts come in a fixed order: qualifiers, exception specification, "Dx", 'F', 'Y', return
    // type, parameters, reference qualifier and 'E'. "Dx" and 'Y' are accepted but have no printed
    // form.
    unsigned cv = parse_cv();
    Node* exception = nullptr;
    if (consume("Do")) {
      exception = name("noexcept");
      if (!exception) return nullptr;
    } else if (consume("DO")) {
      Node* e = parse_expr();
      if (!e || !consume('E')) return nullptr;
      auto* x = make<ExprNode>(EL::Enclosing, "noexcept(", e);
      if (!x) return nullptr;
      // The closing text is set after construction, since the constructor takes only the opening
      // part.
      x->text = ")";
      exception = x;
    } else if (consume("Dw")) {
      size_t begin = names_.size();
      while (!consume('E')) {
        if (left() == 0 || !push_name(parse_type())) return nullptr;
      }
      NodeArray types = pop_names(begin);
      if (oom_) return nullptr;
      auto* list = make<ArgPackNode>(types);
      auto* x = list ? make<ExprNode>(EL::Enclosing, "throw(", list) : nullptr;
      if (!x) return nullptr;
      x->text = ")";
      exception = x;
    }
    consume("Dx");
    if (!consume('F')) return nullptr;
    consume('Y');
    Node* ret = parse_type();
    if (!ret) return nullptr;
    RefQual ref = RefQual::None;
    size_t begin = names_.size();
    while (true) {
      if (left() == 0) return nullptr;
      if (consume('E')) break;
      // A 'v' among the parameters means that there are none and adds nothing to the list.
      if (consume('v')) continue;
      // Must be tried before the parameter types: an 'R' or 'O' directly in front of the final 'E'
      // qualifies the function, while one with a type behind it starts a reference parameter.
      if (consume("RE")) {
        ref = RefQual::LValue;
        break;
      }
      if (consume("OE")) {
        ref = RefQual::RValue;
        break;
      }
      if (!push_name(parse_type())) return nullptr;
    }
    NodeArray params = pop_names(begin);
    if (oom_) return nullptr;
    return make<FunctionNode>(ret, params, cv, ref, exception);
  }

  // The bound can be a number, an expression or missing, and '_' ends it in each case: "A10_i" is
  // "int [10]" and "A_i" is "int []".
  Node* parse_array_type() {
    if (!consume('A')) return nullptr;
    Node* dim = nullptr;
    if (is_digit(look())) {
      dim = name(parse_number());
      if (!dim || !consume('_')) return nullptr;
    } else if (!consume('_')) {
      // Reached only if the next character is neither a digit nor '_', so the bound depends on an
      // expression.
      dim = parse_expr();
      if (!dim || !consume('_')) return nullptr;
    }
    Node* t = parse_type();
    return make_if<ArrayNode>(t, t, dim);
  }

  Node* parse_vector_type() {
    if (!consume("Dv")) return nullptr;
    Node* dim = nullptr;
    if (look() >= '1' && look() <= '9') {
      dim = name(parse_number());
      if (!dim || !consume('_')) return nullptr;
      // A 'p' in place of an element type means the pixel type; it is accepted only behind a
      // numeric size.
      if (consume('p')) {
        Node* e = name("pixel");
        return make_if<VectorNode>(e, e, dim);
      }
    } else if (!consume('_')) {
      dim = parse_expr();
      if (!dim || !consume('_')) return nullptr;
    }
    Node* t = parse_type();
    return make_if<VectorNode>(t, t, dim);
  }

  // The class comes first and the member's type second. Both are read with parse_type, so they
  // become candidates in that order.
  Node* parse_ptr_to_member_type() {
    if (!consume('M')) return nullptr;
    Node* cls = parse_type();
    if (!cls) return nullptr;
    Node* mem = parse_type();
    return make_if<PtrToMemberNode>(mem, cls, mem);
  }

  Node* parse_class_enum_type() {
    StrView kw;
    if (consume("Ts"))
      kw = "struct";
    else if (consume("Tu"))
      kw = "union";
    else if (consume("Te"))
      kw = "enum";
    // No state is passed: template arguments inside a type must not become the function's own
    // parameters.
    Node* n = parse_name(nullptr);
    if (n && !kw.empty()) return make<ElaboratedNode>(kw, n);
    return n;
  }

  // "Dt" and "DT" differ in the kind of expression they hold, but both print as "decltype(...)".
  Node* parse_decltype() {
    if (!consume('D')) return nullptr;
    if (!consume('t') && !consume('T')) return nullptr;
    Node* e = parse_expr();
    if (!e || !consume('E')) return nullptr;
    auto* x = make<ExprNode>(EL::Enclosing, "decltype(", e);
    if (x) x->text = ")";
    return x;
  }

  // --- expressions
  Node* parse_integer_literal(StrView type) {
    StrView v = parse_number(true);
    if (v.empty() || !consume('E')) return nullptr;
    // The type's name or suffix goes into op, where ExprNode decides by length on which side of
    // the number it stands. The Integer layout uses no child node, so a can be null.
    auto* x = make<ExprNode>(EL::Integer, type, nullptr);
    if (x) x->text = v;
    return x;
  }

  Node* parse_expr_primary() {
    Depth d(this);
    if (!d.ok() || !consume('L')) return nullptr;
    switch (look()) {
      case 'w':
        ++first_;
        return parse_integer_literal("wchar_t");
      case 'b':
        // The digit and the closing 'E' are matched in one go, so any other value of a bool is
        // refused.
        if (consume("b0E")) return name("false");
        if (consume("b1E")) return name("true");
        return nullptr;
      case 'c':
        ++first_;
        return parse_integer_literal("char");
      case 'a':
        ++first_;
        return parse_integer_literal("signed char");
      case 'h':
        ++first_;
        return parse_integer_literal("unsigned char");
      case 's':
        ++first_;
        return parse_integer_literal("short");
      case 't':
        ++first_;
        return parse_integer_literal("unsigned short");
      case 'i':
        ++first_;
        return parse_integer_literal("");
      case 'j':
        ++first_;
        return parse_integer_literal("u");
      case 'l':
        ++first_;
        return parse_integer_literal("l");
      case 'm':
        ++first_;
        return parse_integer_literal("ul");
      case 'x':
        ++first_;
        return parse_integer_literal("ll");
      case 'y':
        ++first_;
        return parse_integer_literal("ull");
      case 'n':
        ++first_;
        return parse_integer_literal("__int128");
      case 'o':
        ++first_;
        return parse_integer_literal("unsigned __int128");
      case 'f':
      case 'd':
      case 'e':
        return nullptr;  // floating-point literals are not read
      case '_':
        if (consume("_Z")) {
          Node* e = parse_encoding();
          if (e && consume('E')) return e;
        }
        return nullptr;
      case 'A': {
        Node* t = parse_type();
        if (!t || !consume('E')) return nullptr;
        return make<ExprNode>(EL::StringLit, "", t);
      }
      case 'D':
        if (consume("DnE")) return name("nullptr");
        return nullptr;
      case 'T':
        return nullptr;
      case 'U': {
        if (look(1) != 'l') return nullptr;
        Node* t = parse_unnamed_type_name(nullptr);
        if (!t || !consume('E')) return nullptr;
        return t;
      }
      default: {
        // Any other type is taken for an enumeration with a number behind it: "LN3foo4KindE2E"
        // prints as "(foo::Kind)2".
        Node* t = parse_type();
        if (!t) return nullptr;
        StrView n = parse_number(true);
        if (n.empty() || !consume('E')) return nullptr;
        auto* x = make<ExprNode>(EL::EnumLit, "", t);
        if (x) x->text = n;
        return x;
      }
    }
  }

  Node* parse_function_param() {
    StrView num;
    // Has to be tested before "fp", which would match its first two letters.
    if (consume("fpT")) return name("this");
    if (consume("fp")) {
      parse_cv();
      num = parse_number();
      if (!consume('_')) return nullptr;
    } else if (consume("fL")) {
      // The nesting level of the parameter is required but not printed. The qualifiers are dropped
      // as well, so just the number is left: "fp_" gives "fp" and "fp0_" gives "fp0".
      if (parse_number().empty() || !consume('p')) return nullptr;
      parse_cv();
      num = parse_number();
      if (!consume('_')) return nullptr;
    } else {
      return nullptr;
    }
    auto* x = make<ExprNode>(EL::FunctionParam, "", nullptr);
    if (x) x->text = num;
    return x;
  }

  // The letter behind 'f' gives the direction and says whether there is an initial value: 'l' and
  // 'r' without one, 'L' and 'R' with one.
  Node* parse_fold_expr() {
    if (!consume('f')) return nullptr;
    bool left_fold = false, has_init = false;
    switch (look()) {
      case 'L':
        left_fold = has_init = true;
        break;
      case 'R':
        has_init = true;
        break;
      case 'l':
        left_fold = true;
        break;
      case 'r':
        break;
      default:
        return nullptr;
    }
    ++first_;
    const OpInfo* op = find_op(look(), look(1));
    // Allowed are the binary operators, and of the member operators the one that does not begin
    // with a dot, "->".
    if (!op || (op->type != 'b' && !(op->type == 'm' && op->name[0] != '.'))) return nullptr;
    first_ += 2;
    Node* pack = parse_expr();
    if (!pack) return nullptr;
    Node* init = nullptr;
    if (has_init) {
      init = parse_expr();
      if (!init) return nullptr;
    }
    // In a left fold the initial value is encoded before the pack. After the swap the node holds
    // the pack in a and the initial value in b for both directions.
    if (left_fold && init) std::swap(pack, init);
    auto* x = make<ExprNode>(EL::Fold, op->name, pack, init);
    if (x) x->text = left_fold ? "l" : "r";
    return x;
  }

  Node* parse_simple_id() {
    Node* n = parse_source_name();
    if (!n) return nullptr;
    if (look() == 'I') {
      Node* ta = parse_template_args();
      return make_if<NameWithArgsNode>(ta, n, ta);
    }
    return n;
  }

  // A parameter or decltype read here becomes a candidate. Substitutions are entered by
  // parse_substitution itself where that is needed. add_sub refuses null, so a failed parse gives
  // null.
  Node* parse_unresolved_type() {
    if (look() == 'T') {
      Node* tp = parse_template_param();
      return add_sub(tp) ? tp : nullptr;
    }
    if (look() == 'D') {
      Node* dt = parse_decltype();
      return add_sub(dt) ? dt : nullptr;
    }
    return parse_substitution();
  }

  Node* parse_base_unresolved_name() {
    if (is_digit(look())) return parse_simple_id();
    if (consume("dn")) {
      // A destructor call names either a plain identifier or a type; the node puts "~" in front of
      // it.
      Node* r = is_digit(look()) ? parse_simple_id() : parse_unresolved_type();
      auto* x = make_if<ExprNode>(r, EL::Enclosing, "~", r);
      return x;
    }
    // The marker is optional here, so an operator name is accepted with or without it.
    consume("on");
    Node* op = parse_operator_name(nullptr);
    if (!op) return nullptr;
    if (look() == 'I') {
      Node* ta = parse_template_args();
      return make_if<NameWithArgsNode>(ta, op, ta);
    }
    return op;
  }

  // Joins two parts with "::". It accepts null for either one and then gives null, so the results
  // of parse calls can be passed in directly.
  Node* qualified(Node* a, Node* b) { return make_if<ExprNode>(a && b, EL::Qualified, "", a, b); }

  // There are three forms: "srN" with a type and a list of names up to 'E', "sr" with a type or
  // with names, and no prefix at all. The last part, an identifier, destructor or operator, is
  // read by parse_base_unresolved_name in each of them.
  Node* parse_unresolved_name(bool global) {
    Node* so_far = nullptr;
    if (consume("srN")) {
      so_far = parse_unresolved_type();
      if (!so_far) return nullptr;
      if (look() == 'I') {
        Node* ta = parse_template_args();
        so_far = make_if<NameWithArgsNode>(ta, so_far, ta);
        if (!so_far) return nullptr;
      }
      while (!consume('E')) {
        if (left() == 0) return nullptr;
        so_far = qualified(so_far, parse_simple_id());
        if (!so_far) return nullptr;
      }
      return qualified(so_far, parse_base_unresolved_name());
    }
    if (!consume("sr")) {
      so_far = parse_base_unresolved_name();
      if (so_far && global) so_far = make<ExprNode>(EL::Global, "", so_far);
      return so_far;
    }
    if (is_digit(look())) {
      do {
        Node* q = parse_simple_id();
        if (!q) return nullptr;
        // Only the first qualifier can take the leading "::"; later ones are joined to the chain.
        if (so_far)
          so_far = qualified(so_far, q);
        else if (global)
          so_far = make<ExprNode>(EL::Global, "", q);
        else
          so_far = q;
        if (!so_far) return nullptr;
      } while (!consume('E'));
    } else {
      so_far = parse_unresolved_type();
      if (!so_far) return nullptr;
      if (look() == 'I') {
        Node* ta = parse_template_args();
        so_far = make_if<NameWithArgsNode>(ta, so_far, ta);
        if (!so_far) return nullptr;
      }
    }
    return qualified(so_far, parse_base_unresolved_name());
  }

  // Reads one element of a braced list: "di" names a field, "dx" an index and "dX" a range of
  // indices. The value is read by the same function, so designators can follow one another;
  // anything else is an ordinary expression.
  Node* parse_braced_expr() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    if (look() == 'd') {
      switch (look(1)) {
        case 'i': {
          first_ += 2;
          Node* field = parse_source_name();
          if (!field) return nullptr;
          Node* init = parse_braced_expr();
          return make_if<ExprNode>(init, EL::Braced, ".", field, init);
        }
        case 'x': {
          first_ += 2;
          Node* index = parse_expr();
          if (!index) return nullptr;
          Node* init = parse_braced_expr();
          return make_if<ExprNode>(init, EL::Braced, "[", index, init);
        }
        case 'X': {
          first_ += 2;
          Node* a = parse_expr();
          if (!a) return nullptr;
          Node* b = parse_expr();
          if (!b) return nullptr;
          Node* init = parse_braced_expr();
          return make_if<ExprNode>(init, EL::BracedRange, "", a, b, init);
        }
      }
    }
    return parse_expr();
  }

  // Expressions until 'E' into a node array.
  bool parse_expr_list(NodeArray* out, bool braced = false) {
    // A failure can leave nodes on the scratch stack. That does no harm, since the parser never
    // goes back to try something else: the first failure ends the whole parse.
    size_t begin = names_.size();
    while (!consume('E')) {
      if (left() == 0) return false;
      if (!push_name(braced ? parse_braced_expr() : parse_expr())) return false;
    }
    *out = pop_names(begin);
    return !oom_;
  }

  // The forms with their own syntax are tried by their first letter, then names, and last the
  // operator table. A letter such as 's' or 't' starts both kinds, so those cases break out of the
  // switch when the second letter does not match.
  Node* parse_expr() {
    Depth d(this);
    if (!d.ok()) return nullptr;
    // "gs" is remembered here and used by names, new and delete.
    bool global = consume("gs");
    // Each form starts with at least two characters, so both can be read without a further test.
    if (left() < 2) return nullptr;
    char c0 = look(), c1 = look(1);
    switch (c0) {
      case 'L':
        return parse_expr_primary();
      case 'T':
        return parse_template_param();
      case 'f':
        if (c1 == 'p' || (c1 == 'L' && is_digit(look(2)))) return parse_function_param();
        return parse_fold_expr();
      case 'i':
        if (c1 == 'l') {
          first_ += 2;
          auto* x = make<ExprNode>(EL::InitList, "", nullptr);
          // The node is made before its list is read, and the list is written straight into it.
          if (!x || !parse_expr_list(&x->list, true)) return nullptr;
          return x;
        }
        break;
      case 't':
        if (c1 == 'l') {
          first_ += 2;
          Node* t = parse_type();
          if (!t) return nullptr;
          auto* x = make<ExprNode>(EL::InitList, "", t);
          if (!x || !parse_expr_list(&x->list, true)) return nullptr;
          return x;
        }
        if (c1 == 'r') {
          first_ += 2;
          return name("throw");
        }
        if (c1 == 'w') {
          first_ += 2;
          Node* e = parse_expr();
          return make_if<ExprNode>(e, EL::Throw, "", e);
        }
        break;
      case 's':
        if (c1 == 'r') return parse_unresolved_name(global);
        if (c1 == 'p') {
          first_ += 2;
          Node* e = parse_expr();
          return make_if<PackExpansionNode>(e, e);
        }
        if (c1 == 'Z') {
          first_ += 2;
          Node* pack;
          if (look() == 'T')
            pack = parse_template_param();
          else if (look() == 'f')
            pack = parse_function_param();
          else
            return nullptr;
          if (!pack) return nullptr;
          // When the elements of the pack are known, the expansion lists them between the
          // parentheses.
          Node* exp = make<PackExpansionNode>(pack);
          auto* x = make_if<ExprNode>(exp, EL::Enclosing, "sizeof...(", exp);
          if (x) static_cast<ExprNode*>(x)->text = ")";
          return x;
        }
        if (c1 == 'P') {
          first_ += 2;
          size_t begin = names_.size();
          while (!consume('E')) {
            if (left() == 0 || !push_name(parse_template_arg())) return nullptr;
          }
          NodeArray args = pop_names(begin);
          if (oom_) return nullptr;
          Node* list = make<ArgPackNode>(args);
          auto* x = make_if<ExprNode>(list, EL::Enclosing, "sizeof...(", list);
          if (x) static_cast<ExprNode*>(x)->text = ")";
          return x;
        }
        break;
      case 'u':
        return nullptr;  // vendor expressions are not read
      default:
        break;
    }
    // Names have to be recognised before the table is searched; "on" and "dn" are not in it, and a
    // digit starts an identifier.
    if (is_digit(c0)) return parse_unresolved_name(global);
    if (c0 == 'o' && c1 == 'n') return parse_unresolved_name(global);
    if (c0 == 'd' && c1 == 'n') return parse_unresolved_name(global);

    const OpInfo* op = find_op(c0, c1);
    if (!op) return nullptr;
    first_ += 2;
    StrView opname = op->name;
    switch (op->type) {
      case 'b': {
        Node* a = parse_expr();
        if (!a) return nullptr;
        Node* b = parse_expr();
        return make_if<ExprNode>(b, EL::Binary, opname, a, b);
      }
      case 'p': {
        Node* a = parse_expr();
        return make_if<ExprNode>(a, EL::Prefix, opname, a);
      }
      case 'x': {
        // An underscore marks the prefix form: "pp_" is "++(a)", while "pp" alone is "(a)++".
        if (consume('_')) {
          Node* a = parse_expr();
          return make_if<ExprNode>(a, EL::Prefix, opname, a);
        }
        Node* a = parse_expr();
        return make_if<ExprNode>(a, EL::Postfix, opname, a);
      }
      case 'a': {
        Node* a = parse_expr();
        if (!a) return nullptr;
        Node* b = parse_expr();
        return make_if<ExprNode>(b, EL::Subscript, "", a, b);
      }
      case 'm': {
        Node* a = parse_expr();
        if (!a) return nullptr;
        Node* b = parse_expr();
        return make_if<ExprNode>(b, EL::Member, opname, a, b);
      }
      case 'q': {
        Node* a = parse_expr();
        if (!a) return nullptr;
        Node* b = parse_expr();
        if (!b) return nullptr;
        Node* c = parse_expr();
        return make_if<ExprNode>(c, EL::Conditional, "", a, b, c);
      }
      case 'c': {
        Node* callee = parse_expr();
        if (!callee) return nullptr;
        auto* x = make<ExprNode>(EL::Call, "", callee);
        if (!x || !parse_expr_list(&x->list)) return nullptr;
        return x;
      }
      case 'v': {
        bool saved = try_template_args_;
        // As in parse_operator_name, template arguments behind the type are not taken as part of
        // it. The flag is put back before the failure test.
        try_template_args_ = false;
        Node* t = parse_type();
        try_template_args_ = saved;
        if (!t) return nullptr;
        auto* x = make<ExprNode>(EL::Conversion, "", t);
        if (!x) return nullptr;
        if (consume('_')) {
          if (!parse_expr_list(&x->list)) return nullptr;
          return x;
        }
        // A single operand comes without a list. It is passed through the scratch stack to become
        // an array of one, so that printing handles both forms alike.
        Node* e = parse_expr();
        if (!e) return nullptr;
        size_t begin = names_.size();
        if (!push_name(e)) return nullptr;
        x->list = pop_names(begin);
        if (oom_) return nullptr;
        return x;
      }
      case 'n': {
        bool array = opname == " new[]";
        size_t begin = names_.size();
        // Expressions up to '_' are the placement arguments; there may be none.
        while (!consume('_')) {
          if (left() == 0 || !push_name(parse_expr())) return nullptr;
        }
        NodeArray placement = pop_names(begin);
        if (oom_) return nullptr;
        Node* t = parse_type();
        if (!t) return nullptr;
        // The table's spelling starts with a blank meant for "operator new", so the literals here
        // leave it out.
        auto* x = make<ExprNode>(EL::New, array ? "new[]" : "new", t);
        if (!x) return nullptr;
        x->list = placement;
        if (global) x->text = "g";
        // After "pi" the list reader takes the closing 'E' itself; without initialisers the 'E'
        // has to follow directly.
        if (consume("pi")) {
          x->has_init = true;
          if (!parse_expr_list(&x->list2)) return nullptr;
        } else if (!consume('E')) {
          return nullptr;
        }
        return x;
      }
      case 'd': {
        bool array = opname == " delete[]";
        Node* e = parse_expr();
        auto* x = make_if<ExprNode>(e, EL::Delete, array ? "delete[] " : "delete", e);
        if (x && global) static_cast<ExprNode*>(x)->text = "g";
        return x;
      }
      case 'o': {
        // Of the class 'o', only the operators printed with parentheses around one operand have
        // the trailing blank.
        if (opname.ends_with(' ')) {
          // alignof, sizeof, typeid of a type (at, st, ti) or an expression.
          bool of_type = (c0 != 't' && c1 == 't') || (c0 == 't' && c1 == 'i');
          Node* a = of_type ? parse_type() : parse_expr();
          const char* pre = c0 == 'a' ? "alignof (" : c0 == 's' ? "sizeof (" : "typeid (";
          auto* x = make_if<ExprNode>(a, EL::Enclosing, pre, a);
          if (x) static_cast<ExprNode*>(x)->text = ")";
          return x;
        }
        // Named casts.
        Node* t = parse_type();
        if (!t) return nullptr;
        Node* e = parse_expr();
        return make_if<ExprNode>(e, EL::Cast, opname, t, e);
      }
      default:
        return nullptr;
    }
  }

  // Start of the unread input; it only moves forward.
  const char* first_;
  const char* last_;
  Arena arena_;
  // Shared by all list productions. Each takes off only what it pushed itself.
  NodeList names_;  // scratch stack for node arrays
  NodeList subs_;   // substitution candidates
  // What "T_", "T0_" and so on stand for, in order. Packs are held as ParamPackNode.
  NodeList outer_params_;
  // Placeholders waiting for their arguments. Holds ForwardRefNode objects only, which the cast in
  // resolve_forward_refs relies on.
  NodeList forward_refs_;
  // Either 0, when the parameters must not be used, or 1.
  size_t tparam_levels_ = 0;
  // Compared with a parameter's level while in_lambda_params_ is set; it has no meaning otherwise.
  size_t lambda_level_ = 0;
  bool in_lambda_params_ = false;
  // Off while a conversion's target type is read, so that an 'I' after it is left to the caller.
  bool try_template_args_ = true;
  // On only inside the target type of a conversion operator that is part of a function's name.
  bool permit_forward_refs_ = false;
  // Never cleared once set, so any later test also sees an earlier failure.
  bool oom_ = false;
  size_t depth_ = 0;

  friend struct Depth;

 public:
  // Parses and prints; false when the name cannot be demangled.
  bool run(Out& out) {
    // Nothing is printed unless the whole name was read, so a malformed name leaves `out` empty.
    // Printing happens while the parser and its arena still exist.
    Node* n = parse_mangled();
    if (!n) return false;
    n->print(out);
    return !out.failed();
  }
};

}  // namespace

// The parser and its nodes go away on return. What is handed out is the separate buffer taken from
// Out, so the result does not depend on `mangled` staying alive.
lib::Option<DemangledName> demangle_cpp(lib::StrView mangled) {
  Parser p(mangled.data(), mangled.data() + mangled.size());
  Out out;
  if (!p.run(out)) return lib::None;
  size_t len;
  // From here on this function owns the text: it must be freed or passed to a DemangledName on
  // every path.
  char* text = out.release(&len);
  if (!text) return lib::None;
  for (size_t i = 0; i < len; ++i) {
    // Finds the mark that Node::print leaves when the tree is too deep. The text is incomplete
    // then, so it is freed and the caller shows the raw name.
    if (text[i] == '\x01') {
      lib::dealloc(text, 1);
      return lib::None;
    }
  }
  return DemangledName(text, len);
}

}  // namespace backtrace
