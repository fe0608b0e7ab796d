// Placeholder so the layer's library exists before its first unit; removed when one lands.
