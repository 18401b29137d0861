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

GPtr<GMimeMessage> parse_message_bytes(std::string_view raw) {
  ensure_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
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
  // No transfer encoding decodes to more bytes than it takes, so a buffer the size of the
  // source is never regrown: a growing one was reallocated over and over for a long body.
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  const gint64 source_size = source != nullptr ? g_mime_stream_length(source) : -1;
  GPtr<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(
      g_byte_array_sized_new(source_size > 0 ? static_cast<guint>(source_size) : 0)));
  g_mime_data_wrapper_write_to_stream(content, out.get());
  return take_bytes(GMIME_STREAM_MEM(out.get()));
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
