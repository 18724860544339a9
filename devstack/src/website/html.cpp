#include "website/html.hpp"

namespace devstack {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_page(std::string_view title, std::string_view body_html) {
  static constexpr const char* kStyle = R"css(
body{font:15px/1.5 system-ui,sans-serif;margin:0;background:#f6f5f2;color:#1d1b16}
header{background:#1d1b16;color:#fff;padding:12px 24px}header a{color:#FFD208;text-decoration:none;font-weight:700}
main{max-width:860px;margin:24px auto;padding:0 24px}
a{color:#5b3fd9}h1{font-size:26px}
form.card,.card{background:#fff;border-radius:12px;padding:16px 20px;box-shadow:0 1px 3px #0002;margin:12px 0}
input,button{font:inherit;padding:6px 10px;border-radius:8px;border:1px solid #ccc}
button{background:#1d1b16;color:#fff;border:0;cursor:pointer}
.block{display:grid;grid-template-columns:70px 90px 1fr;gap:4px 12px;align-items:center}
.strip{display:flex;gap:3px}.cell{width:18px;height:18px;border-radius:4px;display:inline-block}
.active{background:#2ec27e}.idle{background:#d9d6cf}.cut{background:#e66100}.away{background:#c01c28}
.empty{background:transparent;border:1px dashed #ccc}
.meta{grid-column:2/4;color:#555;font-size:13px}.shots{grid-column:2/4}.shots img{height:64px;border-radius:6px;margin-right:6px}
.muted{color:#777}.error{color:#c01c28}
)css";
  std::string out = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  out += html_escape(title);
  out += " · Kelvane</title><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><style>";
  out += kStyle;
  out += "</style></head><body><header><a href=\"/\">Kelvane</a></header><main>";
  out += body_html;
  out += "</main></body></html>";
  return out;
}

}  // namespace devstack
