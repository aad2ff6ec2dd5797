#pragma once
// One block through a transport and back, as each transport's test checks it: written into the
// bootloader's buffer and stored in the last block of medium 0, then the buffer cleared, the block
// loaded again and read.

#include "device/blockdevice.h"
#include "device/blockdeviceregistry.h"
#include "devsim/bootloadersim.h"
#include "l2bl/l2bldriver.h"
#include "tests/common/bytepattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace devsimtest {

// `sim` is the simulated device behind `driver`; `seed` picks the block's bytes.
inline void expectLastBlockRoundTrip(L2blDriver& driver, const devsim::BootloaderSim& sim, uint32_t seed) {
    const auto media = driver.blockDeviceRegistry()->devices();
    ASSERT_FALSE(media.empty());
    const uint32_t blockSize = media[0]->blockSize();
    const uint32_t lastBlock = media[0]->blockCount() - 1;
    const std::vector<uint8_t> block = testbytes::pattern(blockSize, seed);
    ASSERT_TRUE(driver.writeBuffer(0, 0, block));
    ASSERT_TRUE(driver.storeBuffer(0, lastBlock));
    EXPECT_EQ(sim.block(0, lastBlock), block);
    ASSERT_TRUE(driver.writeBuffer(0, 0, std::vector<uint8_t>(blockSize, 0)));
    ASSERT_TRUE(driver.loadBuffer(0, lastBlock));
    EXPECT_EQ(driver.readBuffer(0, 0, blockSize), block);
}

} // namespace devsimtest
