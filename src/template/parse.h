// Parsing of one template source into its trees: the top-level text first
// (named after the source), then each {{define}} in order.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "template/tree.h"

namespace qv::tmpl::internal {

Error ParseSource(std::string_view source, std::string_view text, const FuncMap& funcs,
                  std::vector<std::shared_ptr<Tree>>& trees);

}  // namespace qv::tmpl::internal
