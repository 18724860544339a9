// Where the window's page may go: the link opener's allowlist, the tracker's
// own origin, the verdict on every navigation, and the asset a request on
// that origin asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::shell {

// The link opener's allowlist: only absolute http, https, mailto and tel
// addresses are handed to the system's default handler.
bool url_allowed_to_open(std::string_view url);

// Whether `uri` is on the tracker's own page origin, kelvane://localhost/.
bool is_own_page(std::string_view uri);

// What happens to a navigation of the window's page or of a frame in it.
// Only the tracker's own origin is ever shown: a link, a script, a dropped
// link or file would otherwise replace the tracker (and the block it holds in
// memory) with a foreign page, or load one into a frame. An address the
// member followed (`by_member`: a real click, not a script) that the link opener may
// open goes to the system's handler instead; everything else is refused.
enum class NavigationVerdict { Allow, OpenOutside, Refuse };
NavigationVerdict judge_navigation(std::string_view uri, bool by_member);

// The asset path a request on the page's origin asks for: the URI's path,
// percent-decoded, without query or fragment; "/" when it has none. nullopt
// for a URI that does not parse.
std::optional<std::string> asset_request_path(std::string_view uri);

}  // namespace kelvane::shell
