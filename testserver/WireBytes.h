/*
 * Builds and parses big-endian datagrams. Writer appends to its own byte vector and returns
 * itself, so calls chain as U16(type).U64(id). Reader walks a borrowed buffer with a cursor, and
 * each read checks the remaining length first. A short read returns false, or nullptr from Take,
 * instead of reading past n.
 */
#pragma once
// Big-endian datagram writer and reader of the test server's responders. The
// server has codecs of its own and shares none with the agent.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnserver {

class Writer {
public:
    explicit Writer(size_t reserve = 64) { bytes_.reserve(reserve); }
    Writer& U8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    Writer& U16(uint16_t v) { return U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
    Writer& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
    Writer& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
    Writer& Bytes(const uint8_t* p, size_t n)
    {
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    // Fills with zero bytes up to n and never shortens.
    Writer& PadTo(size_t n)
    {
        if (bytes_.size() < n) bytes_.resize(n, 0);
        return *this;
    }
    // A mutable reference that stays valid only while the Writer lives.
    std::vector<uint8_t>& Data() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool U8(uint8_t& v)
    {
        if (pos_ + 1 > n_) return false;
        v = p_[pos_++];
        return true;
    }
    bool U16(uint16_t& v)
    {
        if (pos_ + 2 > n_) return false;
        // Bytes 0x10 0x01 read as 0x1001.
        v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool U32(uint32_t& v)
    {
        if (pos_ + 4 > n_) return false;
        v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 | uint32_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool U64(uint64_t& v)
    {
        uint32_t hi, lo;
        // If hi succeeds and lo fails, the cursor has already moved 4 bytes.
        if (!U32(hi) || !U32(lo)) return false;
        v = uint64_t(hi) << 32 | lo;
        return true;
    }
    // Returns a pointer into the caller's buffer, not a copy.
    const uint8_t* Take(size_t n)
    {
        if (pos_ + n > n_) return nullptr;
        const uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace tarnserver
