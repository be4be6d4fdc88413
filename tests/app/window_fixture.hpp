// A fresh main window per test, with dialogs answered by the test.
#pragma once
#include <gtest/gtest.h>

#include <QLabel>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "app_support.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        // The default model is on disk (a small model of random weights), and
        // no model is ever fetched from the internet: the model address is a
        // port nobody listens on. A test that wants a download says where from.
        std::filesystem::create_symlink(data_dir() / "whisper-reference" / "ggml-random-small.bin",
                                        models_dir / "ggml-base.bin");
        models_env.emplace("MOVELIRA_MODELS_DIR", models_dir.path().string());
        url_env.emplace("MOVELIRA_MODEL_URL", "http://127.0.0.1:9");
        app = std::make_unique<App>();
        dialogs = std::make_shared<FakeDialogs>();
        app->dialogs = dialogs;
        app->show();
        drain_events();
    }
    void TearDown() override {
        app.reset();
        drain_events();
    }

    // The slider of the row whose value label is `value_label`.
    static FineSlider* slider_of(QLabel* value_label) {
        return value_label->parentWidget()->findChild<FineSlider*>();
    }

    TempDir models_dir{"window_models"};
    std::optional<EnvVar> models_env, url_env;
    std::unique_ptr<App> app;
    std::shared_ptr<FakeDialogs> dialogs;
};

}  // namespace movelira::test
