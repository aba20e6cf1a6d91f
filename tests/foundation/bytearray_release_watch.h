// Watches every block the byte buffers give back to the heap while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "foundation/bytearray.h"

struct ReleasedBlock {
    const u8* block;
    u32 size;
    bool wiped;
};

class ReleaseWatch : public ::testing::Test {
  protected:
    static std::vector<ReleasedBlock>& released() {
        static std::vector<ReleasedBlock> blocks;
        return blocks;
    }

    static void observe(const u8* block, u32 size) {
        bool wiped = std::all_of(block, block + size, [](u8 b) { return b == 0; });
        released().push_back({block, size, wiped});
    }

    void SetUp() override {
        released().clear();
        ByteArray::setReleaseObserver(&ReleaseWatch::observe);
    }
    void TearDown() override { ByteArray::setReleaseObserver(nullptr); }

    // Every block released so far was zero over its full size.
    static void expectAllWiped() {
        for (const auto& r : released()) {
            EXPECT_TRUE(r.wiped) << "a block of " << r.size << " bytes went back to the heap unwiped";
        }
    }

    static const ReleasedBlock* find(const u8* block) {
        for (const auto& r : released()) {
            if (r.block == block) {
                return &r;
            }
        }
        return nullptr;
    }
};
