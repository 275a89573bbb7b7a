// The korvex codec library: everything a program needs to write and read
// korvex files in memory. Installed as <korvex/korvex.h>.
//
// A file is header_size header bytes (write_header / read_header) followed by
// the token stream of encode_stream / decode_stream. The functions work on
// buffers the caller owns: they never allocate, print, throw or fail, and
// never touch memory outside the spans they are given, whatever the input.
//
//   compress:   in.size() <= max_input_size, out.size() >= header_size + stream_bound(in.size())
//               write_header({type, size}, out.first<header_size>())
//               n = encode_stream(type, in, out.subspan(header_size), workspace)
//   decompress: h = read_header(file)             (empty: not a korvex file)
//               zero-filled buffer of h->uncompressed_size bytes
//               decode_stream(h->type, file.subspan(header_size), buffer)
//
// Contracts, one per function, sit above each declaration:
//   format.h   CompressionType, CodecParams and codec_params(), FileHeader,
//              read_header(), write_header(), stream_bound(), max_input_size
//   encoder.h  EncoderWorkspace, encode_stream(), encode_range()
//   stream_encoder.h  StreamEncoder: encode_stream's bytes from input in pieces
//   decoder.h  decode_stream()
// workspace.h and match_finder.h are installed only because callers still
// hold EncoderWorkspace by value.
#pragma once

#include "decoder.h"
#include "encoder.h"
#include "format.h"
#include "stream_encoder.h"
#include "workspace.h"
