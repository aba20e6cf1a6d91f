// After a PIN has been asked for and the caller has wiped its copy, no memory the module side
// used may still hold it: not the freed heap blocks, not the stack of the thread that asked.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "pkcs11/dialog_helper.h"

namespace {

constexpr std::string_view kPin = "Zq7Pin42xYw8Kd3Lm5Rt";  // longer than a short string holds

std::atomic<bool> watching{false};
std::atomic<int> freedWithPin{0};

bool holdsPin(const void* block, std::size_t size) {
    const auto* begin = static_cast<const char*>(block);
    return std::search(begin, begin + size, kPin.begin(), kPin.end()) != begin + size;
}

// Each block carries its size in front, so that a freed block can be searched.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
}

void release(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    std::size_t size;
    std::memcpy(&size, raw, sizeof size);
    if (watching && holdsPin(block, size)) {
        ++freedWithPin;
    }
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

namespace {

struct Asked {
    p11::PinSheetResult result = p11::PinSheetResult::Failed;
    bool samePin = false;
};

void* askOnce(void* arg) {
    auto* run = static_cast<Asked*>(arg);
    p11::HelperDialogs dialogs(VOKT_DIALOG_SCRIPT_HELPER);
    std::string pin;
    run->result = dialogs.askPin(pin);
    run->samePin = pin == kPin;
    p11::wipeString(pin);  // the caller's part
    return nullptr;
}

TEST(PinWipe, NoCopyOfThePinOutlivesTheSheet) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("p11dialog-wipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script") << "pin ok " << kPin << "\n";
    ::setenv("VOKT_P11_DIALOG_SCRIPT", (dir / "script").c_str(), 1);

    // The asking thread runs on a stack of our own, searched afterwards.
    constexpr std::size_t kStack = 1 << 20;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kStack);

    Asked run;
    watching = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, askOnce, &run), 0);
    pthread_join(thread, nullptr);
    watching = false;
    pthread_attr_destroy(&attr);

    EXPECT_EQ(run.result, p11::PinSheetResult::Pin);
    EXPECT_TRUE(run.samePin);
    EXPECT_EQ(freedWithPin, 0);
    EXPECT_FALSE(holdsPin(stack, kStack));
    ::munmap(stack, kStack);
    ::unsetenv("VOKT_P11_DIALOG_SCRIPT");
    std::filesystem::remove_all(dir);
}

}  // namespace
