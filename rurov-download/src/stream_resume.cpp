#include "stream_resume.hpp"

#include <algorithm>

namespace rurov::download {
namespace {

// Whether `note` may describe kept bytes of `piece` at all: bytes that no
// If-Range can ask to go on keep nothing, an init piece is searched for
// marks of protection as a whole and keeps nothing, and a note
// of an AES-128 piece names its key and this segment's IV (an older run's
// note names neither, so what it kept is not continued).
bool note_fits(const std::optional<KeptNote>& note, const StreamPiece& piece) {
    if (!note || piece.is_init || !continuable(note->version))
        return false;
    const auto& key = piece.segment->key;
    if (!key)
        return note->version.key_digest.empty() && !note->version.iv;
    return !note->version.key_digest.empty() && note->version.iv == key->iv;
}

// Whether a note that says its piece is all there in the joining file says
// so at the piece's own full length: its byte range's, else that of the
// resource its answer stated; an AES-128 piece is all there decrypted, less
// the padding of its last block (1 to 16 bytes). A note of no such length,
// or of another, is no whole piece (a record file edited by hand): what it
// names is at most a beginning.
bool whole_at_full_length(const KeptNote& note, const StreamPiece& piece) {
    const auto& range = piece.segment->byte_range;
    const std::optional<std::uint64_t> full =
        range ? std::optional(range->length) : note.version.length;
    if (!note.whole || !full)
        return false;
    if (!piece.segment->key)
        return *note.whole == *full;
    return *full % 16 == 0 && *note.whole < *full && *full - *note.whole <= 16;
}

// A beginning kept in a piece's own file: its ".tmp" file, or its piece file
// when a run moved the piece there and ended before its record said done.
void keep_own_file(PieceResume& p, const LeftPiece& left, std::uint64_t bytes) {
    if (left.tmp_size && *left.tmp_size >= bytes) {
        p.from = KeptFrom::tmp;
        p.trim = *left.tmp_size > bytes;
    } else if (left.file_size && *left.file_size >= bytes) {
        p.from = KeptFrom::piece_file;
        p.trim = *left.file_size > bytes;
    } else {
        return;
    }
    p.kept = bytes;
    p.note = *left.note;
    p.note.in_joining = false;
    p.note.base.reset();
}

// Kept bytes that two pieces claim of the same place in the joining file
// belong to neither for sure (a record file that was tampered with, or that
// no run of ours wrote): every piece whose range overlaps another's keeps
// nothing. A note without a place stands right after the whole pieces.
void drop_overlapping(StreamResumePlan& plan, std::size_t first, std::size_t end,
                      std::uint64_t whole_end) {
    struct Claim {
        std::uint64_t base = 0;
        std::uint64_t end = 0;
        std::size_t piece = 0;
    };
    std::vector<Claim> claims;
    for (std::size_t i = first; i < end; ++i) {
        const PieceResume& p = plan.pieces[i];
        if (p.from == KeptFrom::joining) {
            const std::uint64_t base = p.note.base.value_or(whole_end);
            const std::uint64_t bytes = p.kept;
            claims.push_back(
                {base, bytes > ~std::uint64_t{0} - base ? ~std::uint64_t{0} : base + bytes, i});
        }
    }
    std::ranges::sort(claims, {}, &Claim::base);
    std::vector<std::size_t> dropped;
    // The claim reaching furthest so far: any later one that starts before
    // its end overlaps it (and every other claim that still covers that start).
    std::optional<Claim> furthest;
    for (const Claim& c : claims) {
        if (furthest && c.base < furthest->end) {
            dropped.push_back(c.piece);
            dropped.push_back(furthest->piece);
        }
        if (!furthest || c.end > furthest->end)
            furthest = c;
    }
    for (const std::size_t i : dropped)
        plan.pieces[i] = PieceResume::forgotten();
}

// Track t's pieces [first, end) after a run that stopped or was killed: the
// leading pieces whose files are gone while their records say done are what
// an interrupted join appended, and so are the whole pieces noted in place
// right after them; the joining file is cut back to exactly those, and to
// the kept beginning right after them when that is there. A whole piece or
// a beginning kept further on (a killed run writes pieces in place as they
// come) is taken out into its own file before the cut.
void plan_joining(StreamResumePlan& plan, std::size_t t, const LeftBehind& left, std::size_t first,
                  std::size_t end, bool join_as_done) {
    TrackResume& track = plan.tracks[t];
    const auto& joined = left.tracks[t].joining_size;
    std::uint64_t sum = 0;
    std::size_t after = first;
    for (; joined && after < end; ++after) {
        const core::SegmentRecord& r = left.records[after];
        if (left.pieces[after].file_size || !r.done || r.bytes_done == 0)
            break;
        sum += r.bytes_done;
    }
    drop_overlapping(plan, first, end, sum);
    for (; joined && join_as_done && after < end; ++after) {
        const PieceResume& p = plan.pieces[after];
        if (p.from != KeptFrom::joining || !p.note.whole || p.note.base != sum || *joined < sum ||
            *joined - sum < p.kept) {
            break;
        }
        sum += p.kept;
    }
    std::uint64_t length = sum;
    for (std::size_t i = after; i < end; ++i) {
        PieceResume& p = plan.pieces[i];
        if (p.from != KeptFrom::joining)
            continue;
        const std::uint64_t base = p.note.base.value_or(sum);
        if (!join_as_done || !joined || base < sum || *joined < base || *joined - base < p.kept ||
            (i != after && !p.note.base)) {
            p = PieceResume::forgotten();
        } else if (p.note.whole) {
            track.moves.push_back({i, base, p.kept, true});
            p = PieceResume::complete(p.kept);
            p.settle = true;
        } else if (i != after || base != sum) {
            track.moves.push_back({i, base, p.kept});
            p.note = {false, std::nullopt, p.note.version};
        } else {
            p.note.base = base;
            length += p.kept;
        }
    }
    if (!joined)
        return;
    if (length > 0 && *joined >= length) {
        track.cut_to = length;
        for (std::size_t i = first; i < after; ++i) {
            plan.pieces[i] = PieceResume::complete(left.records[i].bytes_done);
            plan.pieces[i].settle = !left.records[i].done;
        }
        track.first_missing = after;
        track.whole_bytes = sum;
    } else {
        track.remove_joining = true;
    }
}

}  // namespace

StreamResumePlan plan_stream_resume(const LeftBehind& left, std::span<const StreamPiece> pieces,
                                    std::span<const std::uint64_t> counts, bool join_as_done) {
    StreamResumePlan plan;
    plan.pieces.resize(pieces.size());
    plan.tracks.resize(counts.size());
    const std::vector<core::SegmentRecord> fresh = fresh_segment_records(pieces);
    plan.afresh = !segment_lists_match(left.records, fresh);

    std::size_t first = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        const std::size_t end = first + counts[t];
        TrackResume& track = plan.tracks[t];
        track.first_missing = first;
        for (std::size_t i = first; i < end && !plan.afresh; ++i) {
            const core::SegmentRecord& r = left.records[i];
            const LeftPiece& l = left.pieces[i];
            PieceResume& p = plan.pieces[i];
            if (r.done) {
                if (l.file_size && *l.file_size == r.bytes_done && r.bytes_done != 0)
                    p = PieceResume::complete(r.bytes_done);
            } else if (r.bytes_done > 0) {
                if (l.note && l.note->whole == r.bytes_done &&
                    whole_at_full_length(*l.note, pieces[i]) && !left.grows_only_at_end) {
                    // All there in the joining file: whatever made it.
                    p.kept = r.bytes_done;
                    p.from = KeptFrom::joining;
                    p.note = *l.note;
                } else if (note_fits(l.note, pieces[i]) && !left.grows_only_at_end) {
                    if (l.note->in_joining) {
                        // (A whole piece whose record still keeps less.)
                        p.kept = r.bytes_done;
                        p.from = KeptFrom::joining;
                        p.note = *l.note;
                        p.note.whole.reset();
                    } else {
                        keep_own_file(p, l, r.bytes_done);
                    }
                }
                p.forget = p.kept == 0;
            }
        }
        if (plan.afresh) {
            // Nothing of the track is kept.
        } else if (left.tracks[t].joined) {
            track.joined = true;
            track.first_missing = end;
            for (std::size_t i = first; i < end; ++i) {
                const auto& range = pieces[i].segment->byte_range;
                const std::uint64_t size = left.records[i].done ? left.records[i].bytes_done
                                           : range              ? range->length
                                                                : 0;
                plan.pieces[i] = PieceResume::complete(size);
            }
        } else if (left.grows_only_at_end) {
            track.remove_joining = left.tracks[t].joining_size.has_value();
        } else {
            plan_joining(plan, t, left, first, end, join_as_done);
        }
        for (std::size_t i = first; i < end; ++i) {
            PieceResume& p = plan.pieces[i];
            // A record that says done of a piece the plan fetches again (it
            // was in a joining file that goes) says so no more: a joining file
            // the next run begins must not be read as holding it.
            if (!plan.afresh && left.records[i].done && !p.whole)
                p.forget = true;
            p.stale = join_as_done && !p.whole && p.from != KeptFrom::piece_file &&
                      left.pieces[i].file_size.has_value();
        }
        first = end;
    }

    std::vector<std::size_t> offsets;
    std::size_t offset = 0;
    for (const std::uint64_t n : counts) {
        offsets.push_back(offset);
        offset += n;
    }
    for (const auto& [t, k] : order_segment_fetches(counts)) {
        const std::size_t at = offsets[t] + k;
        if (!plan.pieces[at].whole)
            plan.queue.push_back(at);
    }
    return plan;
}

bool made_alike(const PieceVersion& kept, const PieceVersion& now) {
    return kept.key_digest == now.key_digest && kept.iv == now.iv;
}

ResumedAnswer judge_resumed_answer(const PieceVersion& kept, const ResumedHead& head,
                                   bool ranged_piece, bool starts_at_zero) {
    if (head.status == 206 && head.starts_at_asked) {
        // A piece of no byte range ends where its resource does: an answer
        // that stops before (a server that caps its answers) would end it
        // short. (A byte range's length is checked as it arrives.)
        const bool to_the_end = ranged_piece || (head.last && head.version.length &&
                                                 *head.last + 1 == *head.version.length);
        return to_the_end && !version_changed(kept, head.version) ? ResumedAnswer::go_on
                                                                  : ResumedAnswer::start_over;
    }
    // A 200 that states a range holds only a part of the resource (a server
    // that cuts out the range asked for but does not say 206), and one of
    // another length, entity tag or date may be only the rest.
    if (head.status == 200 && starts_at_zero && !head.content_range)
        return same_version(kept, head.version) ? ResumedAnswer::whole : ResumedAnswer::start_over;
    if ((head.status >= 200 && head.status <= 299) || head.status == 416)
        return ResumedAnswer::start_over;
    return ResumedAnswer::refused;
}

}  // namespace rurov::download
