/*
 * Keeps a set of named templates, takes in new sources and runs a template by name. Parse turns
 * text into trees and merges them into the set; Execute goes through Prepare, which finds the tree
 * and has it escaped, then hands it to internal::Run. Parsing has to come before the first
 * execution. The mutex covers Parse, Has and Prepare but not the run itself, so executions can
 * overlap.
 */
#include "template/template.h"

#include <fmt/format.h>

#include <mutex>

#include "template/escape.h"
#include "template/exec.h"
#include "template/parse.h"

namespace qv::tmpl {

using internal::Tree;
using internal::Trees;

std::string TemplateError::Message() const {
  if (line_ > 0) return fmt::format("template: {}:{}: {}", source_, line_, text_);
  return fmt::format("template: {}: {}", source_, text_);
}

struct Set::Impl {
  std::string name;
  FuncMap funcs;
  Trees trees;
  mutable std::mutex mu;
  mutable bool executed = false;
  mutable std::unique_ptr<internal::Escaper> escaper;
};

Set::Set(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
Set::~Set() = default;
// Only the pointer moves, since the mutex inside Impl cannot; the source is left with a null impl_
// and may only be destroyed or assigned to.
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

const std::string& Set::name() const { return impl_->name; }

void Set::Funcs(FuncMap funcs) {
  for (auto& [name, fn] : funcs) impl_->funcs[name] = std::move(fn);
}

Error Set::Parse(std::string_view text) { return Parse(impl_->name, text); }

Error Set::Parse(std::string_view source, std::string_view text) {
  std::lock_guard lock(impl_->mu);
  if (impl_->executed) return TemplateError(std::string(source), 0, "cannot Parse after Execute");
  std::vector<std::shared_ptr<Tree>> parsed;
  if (Error err = internal::ParseSource(source, text, impl_->funcs, parsed)) return err;
  // Applied to a copy, so a refused source leaves the set as it was.
  Trees trees = impl_->trees;
  for (auto& t : parsed) {
    auto it = trees.find(t->name);
    // An absent or empty entry takes the new tree, and an empty newcomer leaves a filled one
    // alone. Definitions within one source are checked against each other too, as each is stored
    // before the next lookup.
    if (it == trees.end() || it->second->Empty()) {
      trees[t->name] = t;
    } else if (!t->Empty()) {
      return TemplateError(t->source, t->line, "multiple definition of template \"" + t->name + "\"");
    }
  }
  impl_->trees = std::move(trees);
  return {};
}

bool Set::Has(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->trees.contains(name);
}

namespace {

// Escapes the template on its first run; later runs find it ready.
Result<const Tree*> Prepare(Set::Impl& impl, std::string_view name) {
  std::lock_guard lock(impl.mu);
  // Set before the lookup, so even an unknown name closes the set to Parse.
  impl.executed = true;
  if (!impl.trees.contains(name)) {
    return Fail(TemplateError(impl.name, 0, "no such template \"" + std::string(name) + "\""));
  }
  if (!impl.escaper) impl.escaper = std::make_unique<internal::Escaper>(impl.trees);
  return impl.escaper->Entry(name);
}

}  // namespace

Error Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  auto tree = Prepare(*impl_, name);
  if (!tree) return tree.error();
  return internal::Run(**tree, data, out, nullptr);
}

Error Set::Execute(const Writer& write, std::string_view name, const Value& data) const {
  auto tree = Prepare(*impl_, name);
  if (!tree) return tree.error();
  std::string buf;
  return internal::Run(**tree, data, buf, &write);
}

}  // namespace qv::tmpl
