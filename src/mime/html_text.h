#pragma once
// Plain text from an HTML body, for messages whose only body is HTML: the text a reader
// sees, without markup, scripts or styles. Not a renderer: block elements and <br> become
// line breaks, runs of white space inside text collapse to one blank, and the character
// references of HTML's basic set and every numeric reference are decoded. Pure; any thread.

#include <string>
#include <string_view>

namespace orlin::mime {

std::string html_to_text(std::string_view html);

}  // namespace orlin::mime
