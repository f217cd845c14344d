#pragma once

// The service's text templates, compiled in from the files beside this one:
// veltrisk.nft.in (the ruleset) and veltrisk.service.in (the systemd unit).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace veltrisko::service {

extern const std::string_view kRulesetTemplate;
extern const std::string_view kUnitTemplate;

// Replaces each "@NAME@" of `text` whose NAME is given by its value, in one
// pass over `text` (values are never searched for markers); other "@" stay.
std::string fillTemplate(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace veltrisko::service
