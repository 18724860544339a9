// Small helpers for the website's HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace devstack {

std::string html_escape(std::string_view text);
// A whole page in the site's plain look.
std::string html_page(std::string_view title, std::string_view body_html);

}  // namespace devstack
