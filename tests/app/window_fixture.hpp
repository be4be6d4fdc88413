// A fresh main window per test, with dialogs answered by the test.
#pragma once
#include <gtest/gtest.h>

#include <QLabel>
#include <memory>

#include "app/app.hpp"
#include "app_support.hpp"

namespace movelira::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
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

    std::unique_ptr<App> app;
    std::shared_ptr<FakeDialogs> dialogs;
};

}  // namespace movelira::test
