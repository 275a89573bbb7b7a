#include "codec/stream_encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvex {

void StreamEncoder::commit(std::size_t count) { fill_ += std::min(count, space().size()); }

std::optional<StreamBlock> StreamEncoder::next_block(bool input_ended) const {
    if (finished_ || handed_over_ || window_.size() < stream_window_size(1)) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> input = window_.first(fill_);
    if (input_ended) {
        return StreamBlock{input, true, fill_, point_};
    }
    if (fill_ < window_.size()) {
        return std::nullopt;
    }
    return StreamBlock{input, false, fill_ - range_lookahead, point_};
}

void StreamEncoder::block_encoded(const StreamBlock& block, ParsePoint end) {
    if (const std::optional<std::size_t> drop = std::exchange(handed_over_, std::nullopt)) {
        point_ = {end.pos - *drop, end.literal_start - *drop};
        return;
    }
    point_ = end;
    if (block.final) {
        finished_ = true;
        return;
    }
    // A full window's block ends at least a block past the history, so the
    // move always makes space. The pending literals are fewer than the
    // history, so they stay in the window. Moves by whole cache lines keep
    // every read into space() at the offset within a line that the input
    // has in its file, where a kernel copies fastest; a window of a block
    // shorter than a line moves all it can.
    const std::size_t most = point_.pos - std::min(point_.pos, stream_history);
    const std::size_t drop = most >= stream_move_unit ? most - most % stream_move_unit : most;
    std::memmove(window_.data(), window_.data() + drop, fill_ - drop);
    fill_ -= drop;
    point_.pos -= drop;
    point_.literal_start -= drop;
}

std::optional<StreamBlock> StreamEncoder::hand_over(std::span<std::uint8_t> next) {
    std::optional<StreamBlock> block = next_block(false);
    if (!block || next.size() != window_.size()) {
        return std::nullopt;
    }
    // The parse ends at or past the block's stop, with fewer pending
    // literals than the history: the history before the stop covers what
    // block_encoded() would keep for any end. Whole cache lines, as there.
    const std::size_t most = block->stop - std::min(block->stop, stream_history);
    const std::size_t drop = most >= stream_move_unit ? most - most % stream_move_unit : most;
    std::memcpy(next.data(), window_.data() + drop, fill_ - drop);
    window_ = next;
    fill_ -= drop;
    handed_over_ = drop;
    return block;
}

std::size_t StreamEncoder::encode_block(bool input_ended, std::span<std::uint8_t> output) {
    const std::optional<StreamBlock> block = next_block(input_ended);
    if (!block || output.size() < output_bound()) {
        return 0;
    }
    ParsePoint end = block->point;
    const std::size_t written =
        encode_range(type_, block->window, block->final, block->stop, end, output, *workspace_);
    block_encoded(*block, end);
    return written;
}

std::size_t StreamEncoder::encode_ready(std::span<std::uint8_t> output) {
    return encode_block(false, output);
}

std::size_t StreamEncoder::finish(std::span<std::uint8_t> output) { return encode_block(true, output); }

}  // namespace korvex
