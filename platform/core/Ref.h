// Reference counting with automatic release. A new object starts with one reference; autorelease()
// hands that reference to the release pool, which drops it at the end of the frame, so an object
// nobody retained by then is deleted. Main thread only.
#pragma once

namespace host {

class Ref {
  public:
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    void retain();
    void release();
    Ref* autorelease();
    unsigned referenceCount() const { return count_; }

  protected:
    Ref() = default;
    virtual ~Ref();

  private:
    unsigned count_ = 1;
};

// Holds one reference for its lifetime (a small owning pointer for Ref objects).
template <typename T>
class RefPtr {
  public:
    RefPtr() = default;
    explicit RefPtr(T* p) : p_(p) {
        if (p_)
            p_->retain();
    }
    RefPtr(const RefPtr& o) : RefPtr(o.p_) {}
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): reset() retains before it releases.
    RefPtr& operator=(const RefPtr& o) {
        reset(o.p_);
        return *this;
    }
    ~RefPtr() { reset(); }
    void reset(T* p = nullptr) {
        if (p)
            p->retain();
        if (p_)
            p_->release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

}  // namespace host
