#include "mime/gmime_handle.h"

#include <mutex>
#include <string>

namespace orlin::mime {
namespace {

// Reads a memory stream's bytes without copying them twice.
std::string take_bytes(GMimeStreamMem* mem) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(mem);
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

}  // namespace

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

GPtr<GMimeMessage> parse_stream(GMimeStream* stream) {
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

GPtr<GMimeMessage> parse_message_bytes(std::string_view raw) {
  ensure_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  return parse_stream(stream.get());
}

BorrowedBytes::BorrowedBytes(std::string_view bytes) {
  // GMime's memory stream only reads `data` and `len` of an array it does not own, as its
  // own substreams of a parsed message do; nothing writes to a parsing stream.
  array_.data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
  array_.len = static_cast<guint>(bytes.size());
}

GPtr<GMimeMessage> parse_borrowed_message(const BorrowedBytes& raw) {
  ensure_gmime();
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_byte_array(const_cast<GByteArray*>(raw.array())));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  return parse_stream(stream.get());
}

std::string object_bytes(GMimeObject* object) {
  ensure_gmime();
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, out.get());
  return take_bytes(GMIME_STREAM_MEM(out.get()));
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (source == nullptr) return {};
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  const bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    // Only GMime's filter finds the "begin" line; this path is rare enough to take its way.
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    return take_bytes(GMIME_STREAM_MEM(out.get()));
  }
  // Decoded straight into the result: going through a memory stream made each body twice,
  // once in the stream's array and once in the string, from the allocator the parsing
  // threads share with the thread that stores what they parse. No transfer encoding decodes
  // to more bytes than it takes, so reserving the source's size means no regrowth.
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out;
  const gint64 source_size = g_mime_stream_length(source);
  if (source_size > 0) out.reserve(static_cast<std::size_t>(source_size) + 16);
  g_mime_stream_reset(source);
  char chunk[4096];
  for (;;) {
    const ssize_t n = g_mime_stream_read(source, chunk, sizeof chunk);
    if (n <= 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (!decode) {
      out.append(chunk, len);
      continue;
    }
    const std::size_t at = out.size();
    out.resize(at + g_mime_encoding_outlen(&state, len));
    out.resize(at + g_mime_encoding_step(&state, chunk, len, out.data() + at));
  }
  if (decode) {
    const std::size_t at = out.size();
    out.resize(at + g_mime_encoding_outlen(&state, 0));
    out.resize(at + g_mime_encoding_flush(&state, nullptr, 0, out.data() + at));
  }
  g_mime_stream_reset(source);
  return out;
}

std::size_t decoded_size(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  GPtr<GMimeStream> out(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, out.get());
  return GMIME_STREAM_NULL(out.get())->written;
}

std::size_t object_size(GMimeObject* object) {
  ensure_gmime();
  GPtr<GMimeStream> out(g_mime_stream_null_new());
  g_mime_object_write_to_stream(object, nullptr, out.get());
  return GMIME_STREAM_NULL(out.get())->written;
}

std::string encoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (source == nullptr) return {};
  g_mime_stream_reset(source);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_stream_write_to_stream(source, out.get());
  g_mime_stream_reset(source);
  return take_bytes(GMIME_STREAM_MEM(out.get()));
}

}  // namespace orlin::mime
