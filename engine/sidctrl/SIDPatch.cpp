#include "engine/sidctrl/SIDPatch.h"

std::unique_ptr<SIDCTRLPatch> makeDefaultSIDPatch() {
  auto patch = std::make_unique<SIDCTRLPatch>();
  patch->setName("Base");
  for (uint64_t n = 0; n < VXS::kLayerCount; ++n) {
    auto layer = std::make_unique<SIDCTRLLayer>(n);
    layer->active = n == 0 ? 1 : 0;
    patch->layers[n] = std::move(layer);
  }
  return patch;
}
