// Text made safe for an XML (SVG) document.
#pragma once

#include <string>
#include <string_view>

// & < > " become entities; what XML 1.0 cannot hold (control characters
// other than tab and newline, bytes that are not well-formed UTF-8, the
// code points U+FFFE and U+FFFF) is shown as "\xNN", one per byte.
// Well-formed UTF-8 passes unchanged.
std::string xml_text(std::string_view text);
