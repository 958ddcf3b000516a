// Writes the heading model in XGBoost's binary JSON (UBJSON): the same trees, attributes and
// feature names as the JSON model it is trained to, read in about half the time, which every
// recognition worker pays at its start.
#include <xgboost/c_api.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: heading-model-convert MODEL.json MODEL.ubj\n");
        return 2;
    }
    BoosterHandle booster = nullptr;
    // XGBoost chooses the format of either file by its name's extension.
    const bool ok = XGBoosterCreate(nullptr, 0, &booster) == 0 && XGBoosterSetParam(booster, "nthread", "1") == 0
        && XGBoosterLoadModel(booster, argv[1]) == 0 && XGBoosterSaveModel(booster, argv[2]) == 0;
    if (!ok)
        std::fprintf(stderr, "heading-model-convert: %s\n", XGBGetLastError());
    if (booster)
        XGBoosterFree(booster);
    return ok ? 0 : 1;
}
