#pragma once
// Real-world message shapes shared by the parser tests and the fuzz seed corpus. Each is a
// complete message as a server would hand it over.

#include <string_view>

namespace orlin::mime::corpus {

// multipart/alternative: plain text and an HTML body in multipart/related whose image is
// referenced as "CID:Logo%40Example.COM"; a second Content-ID part nobody references; a
// plain attachment.
inline constexpr std::string_view kRelatedWithCid =
    "From: \"Ann Example\" <ann@example.com>\r\n"
    "To: bob@example.net, \"Carol\" <carol@example.org>\r\n"
    "Subject: Logo\r\n"
    "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
    "Message-ID: <logo-1@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "See the logo.\r\n"
    "--alt\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n"
    "\r\n"
    "<p>See <img src=\"CID:Logo%40Example.COM\"></p>\r\n"
    "--rel\r\n"
    "Content-Type: image/png; name=\"logo.png\"\r\n"
    "Content-ID: <logo@example.com>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel\r\n"
    "Content-Type: image/gif\r\n"
    "Content-ID: <unused@example.com>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "R0lGODlh\r\n"
    "--rel--\r\n"
    "--alt--\r\n"
    "--outer\r\n"
    "Content-Type: text/plain; charset=us-ascii; name=\"notes.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
    "\r\n"
    "line one\r\n"
    "line two\r\n"
    "--outer--\r\n";

// A forwarded message attached as message/rfc822.
inline constexpr std::string_view kNestedMessage =
    "From: fwd@example.com\n"
    "To: dest@example.com\n"
    "Subject: Fwd: original\n"
    "Message-ID: <fwd@example.com>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\n"
    "\n"
    "--m\n"
    "Content-Type: text/plain\n"
    "\n"
    "Forwarding.\n"
    "--m\n"
    "Content-Type: message/rfc822\n"
    "Content-Disposition: attachment\n"
    "\n"
    "From: orig@example.com\n"
    "Subject: original\n"
    "Content-Type: text/plain\n"
    "\n"
    "Inner body.\n"
    "--m--\n";

// The closing boundary never comes, and one part's boundary line is misspelt.
inline constexpr std::string_view kBrokenBoundary =
    "From: broken@example.com\n"
    "Subject: broken\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"good\"\n"
    "\n"
    "--good\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--gooood\n"
    "Content-Type: application/octet-stream\n"
    "\n"
    "still the first part\n"
    "--good\n"
    "Content-Type: application/zip; name=\"z.zip\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "UEsDBA==\n";

// Raw 8-bit UTF-8 and Latin-1 bytes in headers, no encoded words.
inline constexpr std::string_view kEightBitHeaders =
    "From: J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>\n"
    "To: Ren\xE9 <rene@example.fr>\n"
    "Subject: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n"
    "List-Id: Caf\xE9 list <cafe.example.fr>\n"
    "List-Unsubscribe:  <mailto:leave@example.fr>  \n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "Hallo \xC3\xA4\xC3\xB6\xC3\xBC\n";

// RFC 2047 encoded words in names and subject; RFC 2231 parameters with a charset and
// continuations.
inline constexpr std::string_view kEncodedNames =
    "From: =?UTF-8?B?w4lsb2RpZQ==?= <elodie@example.fr>\n"
    "To: =?ISO-8859-1?Q?Andr=E9?= <andre@example.fr>, undisclosed:;\n"
    "Cc: Team: one@example.fr, \"Two\" <two@example.fr>;\n"
    "Subject: =?UTF-8?Q?R=C3=A9sum=C3=A9?= =?UTF-8?Q?_final?=\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"e\"\n"
    "\n"
    "--e\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Body\n"
    "--e\n"
    "Content-Type: application/pdf\n"
    "Content-Disposition: attachment;\n"
    " filename*0*=UTF-8''R%C3%A9sum%C3%A9%20;\n"
    " filename*1=\"final.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0=\n"
    "--e\n"
    "Content-Type: image/jpeg; name=\"=?UTF-8?B?Zm90w7Yuanpn?=\"\n"
    "Content-Disposition: attachment\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "/9j/4A==\n"
    "--e--\n";

// Bodies in charsets other than UTF-8, in three transfer encodings.
inline constexpr std::string_view kLegacyCharsets =
    "From: legacy@example.com\n"
    "Subject: charsets\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"c\"\n"
    "\n"
    "--c\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Caf=E9 cr=E8me =\n"
    "br=FBl=E9e\n"
    "--c\n"
    "Content-Type: text/html; charset=koi8-r\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "PHA+8NLJ18XUPC9wPg==\n"
    "--c--\n";

// A bounce: multipart/report with its media type in mixed case and extra parameters.
inline constexpr std::string_view kDeliveryStatus =
    "From: Mail Delivery System <MAILER-DAEMON@mx.example.com>\n"
    "To: ann@example.com\n"
    "Subject: Undelivered Mail Returned to Sender\n"
    "Message-ID: <bounce-7@mx.example.com>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: Multipart/Report; Report-Type=\"Delivery-Status\";\n"
    "\tboundary=\"dsn\"\n"
    "\n"
    "--dsn\n"
    "Content-Type: text/plain\n"
    "\n"
    "Your message could not be delivered.\n"
    "--dsn\n"
    "Content-Type: message/delivery-status\n"
    "\n"
    "Reporting-MTA: dns; mx.example.com\n"
    "\n"
    "Final-Recipient: rfc822; nobody@example.net\n"
    "Action: failed\n"
    "Status: 5.1.1\n"
    "--dsn\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "From: ann@example.com\n"
    "To: nobody@example.net\n"
    "Subject: hello\n"
    "\n"
    "hello\n"
    "--dsn--\n";

// Charsets a reader meets in the wild: a label no converter knows, bytes that contradict
// their UTF-8 label, and ISO-2022-JP (7-bit escapes) in the subject and body.
inline constexpr std::string_view kMislabelledCharsets =
    "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <yamada@example.jp>\n"
    "Subject: =?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"j\"\n"
    "\n"
    "--j\n"
    "Content-Type: text/plain; charset=ISO-2022-JP\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "\x1B$B$3$s$K$A$O\x1B(B\n"
    "--j\n"
    "Content-Type: text/plain; charset=x-no-such-charset; name=\"a.txt\"\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "caf\xE9\n"
    "--j\n"
    "Content-Type: text/plain; charset=utf-8; name=\"b.txt\"\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "na\xEFve\n"
    "--j--\n";

}  // namespace orlin::mime::corpus
