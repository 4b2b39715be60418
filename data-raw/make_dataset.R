# Simulates the bundled data set symptom_visits and writes
# data/symptom_visits.rda.  Run from the package root:
#   Rscript data-raw/make_dataset.R
#
# A two-arm trial: 300 patients, randomised 1:1 to placebo or active
# treatment, seen monthly from month 0 for 2 to 7 visits (later visits are
# lost to drop-out).  At each visit the patient is symptom-free or not.
# Patients come from community practices or specialist clinics; the
# specialist patients differ more among themselves, so the SD of the
# patient's random intercept is 0.7 in community practices and 2.0 in
# specialist clinics.  Given the patient's effect b ~ N(0, 1),
#   logit P(symptom-free) = -0.6 + 0.10 month + 0.30 month x active + sd_site b.

set.seed(20240611)
npatients <- 300L
visits <- sample(2:7, npatients, replace = TRUE, prob = c(1, 1, 1, 2, 2, 3))
patient <- rep(seq_len(npatients), visits)
month <- sequence(visits) - 1L
treatment <- factor(sample(rep(c("placebo", "active"), npatients / 2L)),
                    levels = c("placebo", "active"))[patient]
site <- factor(sample(c("community", "specialist"), npatients, replace = TRUE),
               levels = c("community", "specialist"))[patient]
sd_site <- ifelse(site == "specialist", 2.0, 0.7)
b <- rnorm(npatients)[patient]
logit <- -0.6 + 0.10 * month + 0.30 * month * (treatment == "active") + sd_site * b
symptom_free <- rbinom(length(patient), 1L, plogis(logit))

symptom_visits <- data.frame(patient = patient, site = site,
                             treatment = treatment, month = month,
                             symptom_free = symptom_free)
save(symptom_visits, file = file.path("data", "symptom_visits.rda"),
     compress = "xz")
