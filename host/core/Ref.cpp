#include "platform/core/Ref.h"

#include "host/core/ReleasePool.h"

#include <vector>

#include "platform/log/LogSink.h"

namespace host {

namespace {

std::vector<Ref*>& Pool() {
    // Never destroyed: objects still in the pool at process end stay reachable.
    static auto* pool = new std::vector<Ref*>;
    return *pool;
}

}  // namespace

Ref::~Ref() = default;

void Ref::retain() {
    ++count_;
}

void Ref::release() {
    if (count_ == 0) {
        // A release too many is a bug in the caller; deleting twice would be worse.
        EngineLog("release of an object that has no reference left");
        return;
    }
    if (--count_ == 0)
        delete this;
}

Ref* Ref::autorelease() {
    ReleasePool::Add(this);
    return this;
}

void ReleasePool::Add(Ref* object) {
    if (object)
        Pool().push_back(object);
}

void ReleasePool::Drain() {
    // Destructors may autorelease more objects; those are dropped in the same drain.
    while (!Pool().empty()) {
        std::vector<Ref*> batch;
        batch.swap(Pool());
        for (Ref* r : batch)
            r->release();
    }
}

}  // namespace host
