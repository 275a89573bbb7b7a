// The streaming engine that the command line's -c, -c2 and -d and the C
// interface's streaming contexts and file calls all run on: the memory of
// fixed size a stream needs, the threads of a compression, and the loops
// over the codec's piecewise encoder and decoder. Callers move the bytes
// in and out: the command line reads and writes files straight from the
// engine's buffers, the C interface copies from and to the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "codec/decoder.h"
#include "codec/format.h"
#include "codec/stream_encoder.h"
#include "lib/buffer.h"

namespace korvex {

struct EncoderWorkspace;
class ParallelEncoder;

// Each thread gets a block's worth of positions in every window, parsed in
// pieces, so that a window's parse keeps them all busy. The threads wait
// for each other only at a window's end, for the last pieces and their
// join: many pieces a thread make that wait small (with windows of 1 MiB a
// thread in four pieces, 8 CPUs were busy about two thirds of the time),
// and a piece's start (the entry of a history into the search, the join
// meeting it) still costs nothing to see. The window is read while the one
// before is encoded, so that two windows and their outputs are held at
// once: their size is capped to keep the memory of many threads small.
inline constexpr std::size_t encode_block_size = std::size_t{2} << 20;
inline constexpr std::size_t encode_window_most = std::size_t{8} << 20;
inline constexpr std::size_t encode_pieces_per_thread = 16;

// The block of a window on `threads` threads (more than one), and the size
// of its pieces.
constexpr std::size_t encode_block_for(unsigned threads) {
    return encode_block_size * threads < encode_window_most ? encode_block_size * threads
                                                            : encode_window_most;
}
constexpr std::size_t encode_piece_for(unsigned threads) {
    const std::size_t piece = encode_block_for(threads) / (encode_pieces_per_thread * threads);
    const std::size_t least = std::size_t{64} << 10;
    const std::size_t most = std::size_t{128} << 10;
    return piece < least ? least : piece > most ? most : piece;
}

// One thread alone takes blocks of this many bytes: between two reads its
// window, the block's tokens and the search tables then stay in the core's
// own cache, where the read copies into lines already there and the encoder
// finds its input. 256 KiB ran 2% to 4% faster than 1 MiB on one CPU, 64 and
// 128 KiB as fast, and the start of each block still cost nothing to see.
inline constexpr std::size_t one_thread_block_size = std::size_t{1} << 18;

// Compression a window at a time: the input goes into space() and is
// committed, and encode() turns a full window (or, at the end, the rest)
// into tokens, the header before the first of them.
//
//   engine = StreamCompressor::create(type, size, threads);
//   until the input ends:
//       n = read(engine->space());  engine->commit(n);
//       if engine->space() is empty: write(out, engine->encode(false, out));
//   write(out, engine->encode(true, out));         // out: output_bound() bytes
//   where engine->total() differs from what the header said, rewrite it.
class StreamCompressor {
public:
    // A compressor of `type` for an input of `size` bytes, if known, on up
    // to `threads` threads (0: as many as the process may run): one where
    // the size is below what gains from more, and one where the memory for
    // more cannot be had. Null when not even one thread's memory can be had.
    static std::unique_ptr<StreamCompressor> create(CompressionType type, std::optional<std::uint64_t> size,
                                                    unsigned threads);

    // The size the header says, unless the input ends within the first
    // window, when it says the count; set before the first encode(). Where
    // the size is not known (empty), the header written first is a
    // placeholder of type unfinished_type_byte, rewritten at the end.
    void set_header_size(std::optional<std::uint32_t> count) { header_count_ = count; }
    ~StreamCompressor();
    StreamCompressor(const StreamCompressor&) = delete;
    StreamCompressor& operator=(const StreamCompressor&) = delete;

    // Where the next input bytes go: empty once the window is full (then
    // encode(false, ...) makes room) and after the last encode().
    std::span<std::uint8_t> space() const { return encoder_.space(); }
    void commit(std::size_t count);

    // Input bytes committed so far.
    std::uint64_t total() const { return total_; }

    // The output one encode() may need, and a buffer of that size.
    std::size_t output_bound() const { return output_.size(); }
    std::span<std::uint8_t> own_output() const { return output_.span(); }

    // Encodes the full window (`input_ended` false) or the rest of the input
    // (true) into `output` of at least output_bound() bytes, the header
    // first on the first call, and returns the count written: 0 when the
    // window is not full yet, the output too small or the input has ended.
    std::size_t encode(bool input_ended, std::span<std::uint8_t> output);

    // encode() for a caller that reads and writes on this thread: a full
    // window goes to the other threads, and the call returns at once with
    // the tokens of the window before, so that the caller writes those and
    // reads the next input while this one is encoded. Call it after every
    // commit() and again while it returns tokens, which stay valid until
    // the next call of it; with `input_ended`, the calls hand out all the
    // rest.
    // One thread, or no memory for a second window, encodes on this one as
    // encode() does: the same bytes either way.
    //
    //   until the input ends:
    //       n = read(engine->space());  engine->commit(n);
    //       while (!(out = engine->encode_overlapped(input ended)).empty()) write(out);
    std::span<const std::uint8_t> encode_overlapped(bool input_ended);

    // Whether the header has been written, and whether it must be rewritten
    // as final_header() once the input has ended: a placeholder, or a size
    // the input did not keep to.
    bool header_written() const { return header_written_; }
    bool header_outdated() const { return header_written_ && header_count_ != total_; }
    // The header that describes the input committed so far. Its type is the
    // stream's own, never the placeholder's.
    FileHeader final_header() const { return {type_, static_cast<std::uint32_t>(total_)}; }

    unsigned threads() const { return threads_; }

private:
    StreamCompressor(CompressionType type, unsigned threads, Buffer window, Buffer output,
                     std::unique_ptr<EncoderWorkspace> workspace);

    std::size_t header_into(std::span<std::uint8_t> output, bool input_ended);
#ifndef KORVEX_NO_THREADS
    std::span<std::uint8_t> output(std::size_t i) const {
        return i == 0 ? output_.span() : spare_output_.span();
    }
    void begin_window();
    std::span<const std::uint8_t> end_window();
#endif

    CompressionType type_;
    unsigned threads_;
    std::optional<std::uint32_t> header_count_;
    Buffer window_;
    Buffer output_;
    std::unique_ptr<EncoderWorkspace> workspace_;
    StreamEncoder encoder_;
#ifndef KORVEX_NO_THREADS
    std::unique_ptr<ParallelEncoder> parallel_;
    // For encode_overlapped(): the window the encoder hands over to while
    // the last one is encoded, and the output that the one encoded last
    // stays in while the next one is.
    Buffer spare_window_;
    Buffer spare_output_;
    std::optional<StreamBlock> running_;  // the block on the threads
    std::size_t running_head_ = 0;        // header bytes before its tokens
    std::size_t running_output_ = 0;      // the output it goes to
    std::size_t handed_output_ = 1;       // the output handed out last
    bool on_spare_ = false;               // the encoder's window is the spare one
    bool spare_tried_ = false;
#endif
    std::uint64_t total_ = 0;
    bool header_written_ = false;
};

// What a stream's decode saw, as korvex_decompress reports it.
inline constexpr unsigned found_ended_early = 1;
inline constexpr unsigned found_trailing_bytes = 2;
inline constexpr unsigned found_cut_token = 4;

// The findings of a whole-buffer decode of a stream of `stream_size` bytes
// into an output of `output_size`.
inline unsigned findings_of(const DecodeResult& result, std::size_t stream_size, std::size_t output_size) {
    return (result.produced < output_size ? found_ended_early : 0U) |
           (result.stream_used < stream_size ? found_trailing_bytes : 0U) |
           (result.clipped ? found_cut_token : 0U);
}

// Decompression of a whole file, header first, fed in chunks of any size.
// Output is handed out a piece at a time (`whole_blocks` false: each
// step's, as soon as it is decoded) or a full block at a time, the last one
// possibly shorter (true); with several windows, a block handed out stays
// as it is while the next windows are decoded, so that it can be written on
// another thread. The bytes the stream leaves unproduced come last, as a
// count of zeros.
//
//   StreamDecompressor d(max_output);
//   d.read_header(chunk) until header() or an error
//   d.allocate(block, windows)
//   until d.done():
//       chunk = next bytes (empty at the end)
//       while (!(out = d.next_output(chunk, chunk was empty)).empty()) write(out);
//   write d.zeros_left() zeros
class StreamDecompressor {
public:
    enum class Status { ok, not_korvex, too_large };

    explicit StreamDecompressor(std::uint64_t max_output = UINT64_MAX) : max_output_(max_output) {}

    // Takes header bytes from the front of `chunk`, advancing it; `ok`
    // while the header is incomplete or once it is read and accepted.
    Status read_header(std::span<const std::uint8_t>& chunk);
    const std::optional<FileHeader>& header() const { return header_; }

    // Allocates up to `windows` windows (at most 17) for blocks of
    // `block` bytes, as many as can be had; false when not even one can.
    bool allocate(std::size_t block, std::size_t windows, bool whole_blocks);
    // The windows allocated; keep_windows(1) gives the others up.
    std::size_t windows() const { return window_count_; }
    void keep_windows(std::size_t count);
    std::size_t window_size() const { return windows_[0].size(); }

    // Decodes from `chunk`, advancing it past what it used, until output is
    // ready to hand out, which it returns, and which stays valid as the
    // class says. Empty when the chunk is used up and more is needed, or
    // once decoding is done (`input_ended` true tells it the stream ends
    // with `chunk`). Bytes of `chunk` left after done are past the file's
    // end: the caller reports them with saw_trailing_bytes().
    std::span<const std::uint8_t> next_output(std::span<const std::uint8_t>& chunk, bool input_ended);

    // next_output() straight into `out` of at least direct_output_min bytes
    // with one window and no output held back, sparing the copy out of the
    // window: returns the bytes written from out's start, 0 where this does
    // not apply or the chunk holds nothing more to decode.
    static constexpr std::size_t direct_output_min = std::size_t{16} << 10;
    std::size_t decode_into(std::span<const std::uint8_t>& chunk, bool input_ended,
                            std::span<std::uint8_t> out);

    // Whether the tokens are done with: no more of the stream is needed.
    bool done() const { return decoder_.done && pending_ == 0; }
    // Whether tokens still owe output: decoded and not handed out, or not
    // decoded yet. Without, what is left of the stream (its end token) needs
    // no room.
    bool owes_output() const {
        return pending_ > 0 || (header_ && decoder_.produced < header_->uncompressed_size);
    }

    // The zeros still owed after done(); zeros_written() takes off `count`.
    std::uint64_t zeros_left() const;
    void zeros_written(std::uint64_t count) { zeros_out_ += count; }

    void saw_trailing_bytes() { trailing_ = true; }
    // What the decode saw: found_* bits, final once the input has ended.
    unsigned findings() const;

private:
    std::uint64_t max_output_;
    std::uint8_t head_[header_size]{};
    std::size_t head_size_ = 0;
    std::optional<FileHeader> header_;
    StreamDecoder decoder_{};
    static constexpr std::size_t most_windows = 17;
    Buffer windows_[most_windows];
    std::size_t window_count_ = 0;
    std::size_t current_ = 0;
    bool whole_blocks_ = false;
    std::size_t pending_ = 0;  // output decoded into the current window but not handed out
    bool move_due_ = false;    // the current window is full: the next call moves on
    std::uint64_t zeros_out_ = 0;
    bool trailing_ = false;
};

}  // namespace korvex
