// Decides the escaping of every action reachable from a template, once, by
// following the page text from HTML text at its start (internal).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/context.h"
#include "template/tree.h"

namespace qv::tmpl::internal {

using Trees = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

class Escaper {
 public:
  explicit Escaper(const Trees& trees) : trees_(trees) {}

  // The named template made ready to run as a whole page: every action
  // bound to its escaper, every template call to a copy of the callee
  // escaped for its place. Failures are kept: asking again gives the same.
  Result<const Tree*> Entry(std::string_view name);

 private:
  struct Spec {
    std::unique_ptr<Tree> tree;
    Context end;
    bool done = false;
    bool assumed = false;  // a recursive call took end == start
  };

  Result<Context> Specialise(const std::string& name, Context c, const Tree*& out, int line, const std::string& from);
  Result<Context> List(std::vector<Node>& nodes, Context c, const Tree& t);
  Result<Context> One(Node& n, Context c, const Tree& t);
  Result<Context> Action(Node& n, Context c, const Tree& t);
  Result<Context> Branch(Node& n, Context c, const Tree& t);

  const Trees& trees_;
  std::map<std::pair<std::string, uint32_t>, Spec> specs_;
  std::map<std::string, Result<const Tree*>, std::less<>> entries_;
  // Specialisations made for the entry under way: dropped whole when it
  // fails, so no later entry finds a half-escaped copy.
  std::vector<std::pair<std::string, uint32_t>> made_;
  int depth_ = 0;
};

}  // namespace qv::tmpl::internal
