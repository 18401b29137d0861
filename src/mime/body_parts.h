#pragma once
// Which parts of a parsed message are its text bodies, its HTML bodies and its
// attachments, by the algorithm of RFC 8621 §4.1.4 (the one JMAP servers use), so that
// every reader of a message shows the same body and numbers attachments the same way.
//
// One departure from the RFC's example algorithm: an inline image, audio or video part is
// always listed among the attachments as well, also where both bodies take it (the model
// has no place for media inside a text body).
//
// The lists borrow the parts of `message`: they stay valid while the message lives. A
// message/rfc822 part is one part: its inner parts are never visited.

#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace orlin::mime {

struct BodyParts {
  std::vector<GMimeObject*> all;          // every part, depth first, containers included
  std::vector<GMimeObject*> text_body;    // RFC 8621 textBody
  std::vector<GMimeObject*> html_body;    // RFC 8621 htmlBody
  std::vector<GMimeObject*> attachments;  // RFC 8621 attachments
};

BodyParts select_body_parts(GMimeMessage* message);

// "type/subtype" in ASCII lower case, from GMime's reading of the Content-Type (which
// gives text/plain where the header is missing or unreadable, RFC 2045 §5.2).
std::string media_type(GMimeObject* part);

// The Content-Disposition "filename" parameter, else the Content-Type "name" parameter,
// decoded (RFC 2231, RFC 2047) as GMime reads them; empty when neither is present.
std::string part_name(GMimeObject* part);

}  // namespace orlin::mime
