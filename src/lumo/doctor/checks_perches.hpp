#pragma once

// Doctor checks over the perch directories of the lumery: perches that outlive
// their processes, avel perches whose Self perch is gone, flat leftovers of
// nested perches, names that are no perch id or differ only in letter case,
// and dead worker perches.
//
// Findings are records; the error half carries only the unrecoverable errors of
// the home layout (the lumery directory cannot be resolved or created).

#include "lumo/doctor/check_record.hpp"

namespace lumo {

// A perch with a ready file whose pid and parent pid are both dead is stale:
// one warn "perch:{id}" per stale perch, or a pass "stale perches" summary when
// there is none. With `fix` the stale perch's ready file is deleted; the perch
// directory and its record stay.
CheckRecords check_stale_perches(const Home& home, bool fix);

// A nested avel perch whose Self directory has no info.json: one warn
// "perch:{id}" each, or a pass "orphan avels" summary. `fix` is ignored.
CheckRecords check_orphan_avels(const Home& home, bool fix);

// Self (listener, live) and avel perches that are not live: one warn
// "perch:{id}" each, and nothing at all when every such perch is live. `fix`
// is ignored.
CheckRecords check_offline_perches(const Home& home, bool fix);

// An id present both flat and nested: one warn "perch:{id}" each, or a pass
// "duplicate perches" summary. With `fix` a dead flat copy is removed; a flat
// copy that is a link is removed as a link, never entered. The same check
// warns, "perch:{name}" each, of directories that one system would see as
// duplicates or not as perches at all: a name the id rule refuses (a
// trailing dot or space, a device name of Windows, a name the lumery keeps
// for itself, ...), and a name that differs only in letter case from
// another beside it. Those are never removed.
CheckRecords check_duplicate_perches(const Home& home, bool fix);

// Counts nested worker perches and flat perches with a worker name that are not
// live; one "orphan workers" record. Nothing is removed; `fix` is ignored.
CheckRecords check_orphan_workers(const Home& home, bool fix);

}  // namespace lumo
