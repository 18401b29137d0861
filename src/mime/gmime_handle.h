#pragma once
// GMime enters the daemon here: one-time library set-up and owning handles for the
// GObjects the parser hands out, so that no caller ever unreferences by hand.
//
// `ensure_gmime()` may be called from any thread, any number of times; the first call runs
// g_mime_init and the rest wait for it. Every function of this folder calls it before
// touching GMime. A handle owns one reference and drops it in its destructor; handles are
// move-only and must not cross threads while GMime still works on the object.

#include <gmime/gmime.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace orlin::mime {

void ensure_gmime();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GDateTimeUnref {
  void operator()(GDateTime* t) const {
    if (t != nullptr) g_date_time_unref(t);
  }
};

struct ReferencesFree {
  void operator()(GMimeReferences* r) const {
    if (r != nullptr) g_mime_references_free(r);
  }
};
using ReferencesPtr = std::unique_ptr<GMimeReferences, ReferencesFree>;

// Parses `raw` as one RFC 5322 message with GMime's default options, keeping the source
// bytes so that part bodies stay as written. Null when GMime finds no message.
GPtr<GMimeMessage> parse_message_bytes(std::string_view raw);

// `bytes` as a GMime byte array that does not own or copy them, for a parse whose source
// lives longer than the parsed message. It stays where it is: streams keep its address.
class BorrowedBytes {
 public:
  explicit BorrowedBytes(std::string_view bytes);
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;
  const GByteArray* array() const { return &array_; }

 private:
  GByteArray array_{};
};

// As parse_message_bytes, without copying the source: the message and every part of it
// read `raw`'s bytes, so both must outlive the message.
GPtr<GMimeMessage> parse_borrowed_message(const BorrowedBytes& raw);

// The bytes `object` writes when serialised (for an unchanged parsed object: its source).
std::string object_bytes(GMimeObject* object);

// The decoded content of a leaf part: transfer encoding undone, charset untouched.
std::string decoded_content(GMimePart* part);

// How many bytes `decoded_content` and `object_bytes` would give, without keeping them.
std::size_t decoded_size(GMimePart* part);
std::size_t object_size(GMimeObject* object);

// The content of a leaf part as it stands in the message (transfer encoding kept).
std::string encoded_content(GMimePart* part);

}  // namespace orlin::mime
