#include "lib/stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codec/workspace.h"
#ifndef KORVEX_NO_THREADS
#include "lib/parallel.h"
#endif

namespace korvex {

namespace {

#ifdef KORVEX_NO_THREADS
unsigned threads_for(std::optional<std::uint64_t> /*size*/, unsigned /*requested*/) { return 1; }
#else
// An input of unknown size (a pipe) may be large; each block still decides
// by its own length whether it goes to the threads.
unsigned threads_for(std::optional<std::uint64_t> size, unsigned requested) {
    return threads_worth(size.value_or(UINT64_MAX), requested);
}
#endif

}  // namespace

StreamCompressor::StreamCompressor(CompressionType type, unsigned threads, Buffer window, Buffer output,
                                   std::unique_ptr<EncoderWorkspace> workspace)
    : type_(type),
      threads_(threads),
      window_(std::move(window)),
      output_(std::move(output)),
      workspace_(std::move(workspace)),
      encoder_(type, window_.span(), *workspace_) {}

#ifdef KORVEX_NO_THREADS
StreamCompressor::~StreamCompressor() = default;
#else
StreamCompressor::~StreamCompressor() {
    if (parallel_) {
        // A window still on the threads is joined while its memory is here.
        ParsePoint end;
        parallel_->end_range(end);
    }
}
#endif

// The window starts on a cache line: the encoder moves it by multiples of
// one, so every read then lands at the same offset within a line as it
// stands in its file, where the kernel's copy runs at full speed (reads of
// 256 KiB from a RAM disk at random offsets took about twice as long
// alone; in the tool the copy's share of the time fell from about 1.7% to
// 1.4%).
std::unique_ptr<StreamCompressor> StreamCompressor::create(CompressionType type,
                                                           std::optional<std::uint64_t> size,
                                                           unsigned threads) {
    // Where the memory for every thread's share cannot be had, one thread's
    // still does the work, with the same bytes.
    for (unsigned n = threads_for(size, threads);; n = 1) {
        const std::size_t block = n > 1 ? encode_block_for(n) : one_thread_block_size;
        Buffer window = Buffer::allocate(stream_window_size(block), stream_move_unit);
        Buffer output = Buffer::allocate(header_size + stream_output_bound(stream_window_size(block)));
        std::unique_ptr<EncoderWorkspace> workspace(new (std::nothrow) EncoderWorkspace);
        if (window && output && workspace) {
            std::unique_ptr<StreamCompressor> engine(new (std::nothrow) StreamCompressor(
                type, n, std::move(window), std::move(output), std::move(workspace)));
#ifndef KORVEX_NO_THREADS
            if (engine && n > 1) {
                // One set of threads and their memory for every window.
                engine->parallel_.reset(new (std::nothrow) ParallelEncoder(n));
                if (!engine->parallel_) {
                    engine.reset();
                }
            }
#endif
            if (engine) {
                return engine;
            }
        }
        if (n == 1) {
            return nullptr;
        }
    }
}

void StreamCompressor::commit(std::size_t count) {
    const std::size_t taken = std::min(count, space().size());
    encoder_.commit(taken);
    total_ += taken;
}

// The header, before the first tokens: its size, or 0 after the first.
std::size_t StreamCompressor::header_into(std::span<std::uint8_t> output, bool input_ended) {
    if (header_written_) {
        return 0;
    }
    if (input_ended) {
        header_count_ = static_cast<std::uint32_t>(total_);
    }
    write_header({type_, header_count_.value_or(0)}, output.first<header_size>());
    if (!header_count_) {
        output[0] = unfinished_type_byte;
    }
    header_written_ = true;
    return header_size;
}

std::size_t StreamCompressor::encode(bool input_ended, std::span<std::uint8_t> output) {
    if (output.size() < output_bound() || (!input_ended && !space().empty()) ||
        !encoder_.next_block(input_ended)) {
        return 0;
    }
    const std::size_t head = header_into(output, input_ended);
    const std::span<std::uint8_t> tokens = output.subspan(head);
#ifndef KORVEX_NO_THREADS
    // A block too short to gain from the threads stays on this one: the
    // same bytes either way, and also where the threads' memory runs out.
    if (parallel_) {
        const std::optional<StreamBlock> block = encoder_.next_block(input_ended);
        if (block && block->stop - block->point.pos >= parallel_from) {
            ParsePoint end = block->point;
            const std::optional<std::size_t> written = parallel_->encode_range(
                type_, block->window, block->final, block->stop, end, tokens, encode_piece_for(threads_));
            if (written) {
                encoder_.block_encoded(*block, end);
                return head + *written;
            }
        }
    }
#endif
    return head + (input_ended ? encoder_.finish(tokens) : encoder_.encode_ready(tokens));
}

std::span<const std::uint8_t> StreamCompressor::encode_overlapped(bool input_ended) {
#ifndef KORVEX_NO_THREADS
    if (parallel_ && !spare_tried_) {
        // Only callers of this one pay for a second window; without the
        // memory, no overlap: the caller's thread waits for the others.
        spare_tried_ = true;
        spare_window_ = Buffer::allocate(window_.size(), stream_move_unit);
        spare_output_ = Buffer::allocate(output_.size());
        if (!spare_window_ || !spare_output_) {
            spare_window_ = Buffer();
            spare_output_ = Buffer();
        }
    }
    if (spare_window_) {
        const bool full = !input_ended && space().empty();
        if (running_) {
            if (!full && !input_ended) {
                return {};  // the next window is still being read
            }
            const std::span<const std::uint8_t> tokens = end_window();
            if (full) {
                begin_window();
            }
            return tokens;
        }
        if (full) {
            begin_window();
            return {};  // the first window: none before it
        }
        // The end of the input, after the window on the threads, if any.
        const std::size_t next = handed_output_ ^ 1;
        const std::size_t n = encode(input_ended, output(next));
        if (n != 0) {
            handed_output_ = next;
        }
        return output(next).first(n);
    }
#endif
    return own_output().first(encode(input_ended, own_output()));
}

#ifndef KORVEX_NO_THREADS
// Hands the full window's block to the threads, into the output not handed
// out last, and the encoder over to the other window for the next input.
void StreamCompressor::begin_window() {
    running_ = encoder_.hand_over(on_spare_ ? window_.span() : spare_window_.span());
    on_spare_ = !on_spare_;
    running_output_ = handed_output_ ^ 1;
    const std::span<std::uint8_t> out = output(running_output_);
    running_head_ = header_into(out, false);
    parallel_->begin_range(type_, running_->window, running_->final, running_->stop, running_->point,
                           out.subspan(running_head_), encode_piece_for(threads_));
}

// Joins the block on the threads and returns its tokens.
std::span<const std::uint8_t> StreamCompressor::end_window() {
    const StreamBlock block = *std::exchange(running_, std::nullopt);
    const std::span<std::uint8_t> out = output(running_output_);
    ParsePoint end = block.point;
    std::optional<std::size_t> written = parallel_->end_range(end);
    if (!written) {
        // No memory even for the caller's share: this thread alone.
        written = encode_range(type_, block.window, block.final, block.stop, end, out.subspan(running_head_),
                               *workspace_);
    }
    encoder_.block_encoded(block, end);
    handed_output_ = running_output_;
    return out.first(running_head_ + *written);
}
#endif

StreamDecompressor::Status StreamDecompressor::read_header(std::span<const std::uint8_t>& chunk) {
    if (header_) {
        return Status::ok;
    }
    const std::size_t n = std::min(chunk.size(), header_size - head_size_);
    std::copy_n(chunk.begin(), n, head_ + head_size_);
    head_size_ += n;
    chunk = chunk.subspan(n);
    // The type byte alone tells a file that is not compressed.
    if (head_size_ > 0 && head_[0] != static_cast<std::uint8_t>(CompressionType::type1) &&
        head_[0] != static_cast<std::uint8_t>(CompressionType::type2)) {
        return Status::not_korvex;
    }
    if (head_size_ < header_size) {
        return Status::ok;
    }
    const std::optional<FileHeader> header = korvex::read_header(head_);
    if (header->uncompressed_size > max_output_) {
        return Status::too_large;
    }
    header_ = header;
    decoder_ = start_decode(header->type, header->uncompressed_size);
    return Status::ok;
}

bool StreamDecompressor::allocate(std::size_t block, std::size_t windows, bool whole_blocks) {
    whole_blocks_ = whole_blocks;
    const std::size_t size = decode_window_size(block);
    windows_[0] = Buffer::allocate(size);
    if (!windows_[0]) {
        return false;
    }
    window_count_ = 1;
    for (; window_count_ < std::min(windows, most_windows); ++window_count_) {
        windows_[window_count_] = Buffer::allocate(size);
        if (!windows_[window_count_]) {
            break;
        }
    }
    return true;
}

void StreamDecompressor::keep_windows(std::size_t count) {
    for (; window_count_ > std::max<std::size_t>(count, 1); --window_count_) {
        windows_[window_count_ - 1] = Buffer();
    }
}

std::span<const std::uint8_t> StreamDecompressor::next_output(std::span<const std::uint8_t>& chunk,
                                                              bool input_ended) {
    if (!header_ || window_count_ == 0) {
        return {};
    }
    if (move_due_) {
        // Only now, with the block handed out last already passed on by the
        // caller: the move writes the next window, whose block before may
        // be held until then.
        move_due_ = false;
        const std::span<std::uint8_t> from = windows_[current_].span();
        current_ = (current_ + 1) % window_count_;
        move_window(decoder_, from, windows_[current_].span());
    }
    const std::span<std::uint8_t> window = windows_[current_].span();
    for (;;) {
        if (decoder_.done) {
            return {};
        }
        const DecodeStep step = input_ended && chunk.empty() ? finish_decode(decoder_, window)
                                                             : decode_some(decoder_, chunk, window);
        chunk = chunk.subspan(step.consumed);
        pending_ += step.output.size();
        const std::uint8_t* const produced_end = step.output.data() + step.output.size();
        const bool full = produced_end == window.data() + window.size();
        if (pending_ > 0 && (step.done || full || !whole_blocks_)) {
            const std::span<const std::uint8_t> out(produced_end - pending_, pending_);
            pending_ = 0;
            // The next block goes to the next window, which the block
            // handed out leaves alone.
            move_due_ = full && window_count_ > 1;
            return out;
        }
        // A step returns with each full block, and a token begun before may
        // still owe output with the chunk used up: ask again while output
        // comes.
        if (step.done || (chunk.empty() && step.output.empty())) {
            return {};
        }
    }
}

std::size_t StreamDecompressor::decode_into(std::span<const std::uint8_t>& chunk, bool input_ended,
                                            std::span<std::uint8_t> out) {
    if (!header_ || decoder_.done || window_count_ != 1 || whole_blocks_ || pending_ != 0 ||
        out.size() < direct_output_min) {
        return 0;
    }
    const auto step = [&](std::span<std::uint8_t> window) {
        const DecodeStep s = input_ended && chunk.empty() ? finish_decode(decoder_, window)
                                                          : decode_some(decoder_, chunk, window);
        chunk = chunk.subspan(s.consumed);
        return s;
    };
    const std::span<std::uint8_t> window = windows_[0].span();
    std::size_t written = 0;
    if (decoder_.window_used > 0) {
        // The first max_window bytes reach back into the history, which the
        // window holds: they are decoded there, then carried to out's start
        // as the history of the rest.
        if (window.size() - decoder_.window_used < max_window) {
            move_history(decoder_, window.first(decoder_.window_used), window);
        }
        const std::size_t start = decoder_.window_used;
        const DecodeStep lead = step(window.first(start + max_window));
        if (lead.done || lead.output.size() < max_window) {
            std::copy(lead.output.begin(), lead.output.end(), out.begin());
            return lead.output.size();
        }
        move_history(decoder_, window.first(start + max_window), out);
        written = max_window;
    }
    written += step(out).output.size();
    // Back to the window, which keeps the history between calls.
    move_history(decoder_, out.first(written), window);
    return written;
}

std::uint64_t StreamDecompressor::zeros_left() const {
    if (!header_ || !decoder_.done) {
        return 0;
    }
    return header_->uncompressed_size - decoder_.produced - zeros_out_;
}

unsigned StreamDecompressor::findings() const {
    unsigned found = 0;
    if (header_ && decoder_.produced < header_->uncompressed_size) {
        found |= found_ended_early;
    }
    if (trailing_) {
        found |= found_trailing_bytes;
    }
    if (decoder_.clipped) {
        found |= found_cut_token;
    }
    return found;
}

}  // namespace korvex
