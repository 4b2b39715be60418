\name{residuals.quibra}
\alias{residuals.quibra}
\alias{weights.quibra}
\alias{deviance.quibra}
\alias{df.residual.quibra}
\alias{family.quibra}
\title{Residuals, Weights, Deviance and Family of a quibra Fit}
\description{
  The residuals and weights of \code{glm} for a binomial response, at the
  population-averaged fitted probabilities of a \code{\link{quibra}} fit;
  its deviance, residual degrees of freedom and family.
}
\usage{
\method{residuals}{quibra}(object,
          type = c("deviance", "pearson", "response", "working"),
          conditional = FALSE, ...)
\method{weights}{quibra}(object, type = c("prior", "working"), ...)
\method{deviance}{quibra}(object, ...)
\method{df.residual}{quibra}(object, ...)
\method{family}{quibra}(object, ...)
}
\arguments{
  \item{object}{a fit returned by \code{\link{quibra}}.}
  \item{type}{the type of residual or of weight; see Details.}
  \item{conditional}{if \code{FALSE}, the residuals at the marginal
    (population-averaged) fitted probabilities; if \code{TRUE}, those at
    the cluster-specific probabilities, at the posterior mean of each
    cluster's random intercept (\code{predict(object, re = TRUE)}).}
  \item{...}{unused; \code{residuals} and \code{weights} warn about
    each argument given here, naming it. They describe the rows of the
    fit: for new data compare the observed proportions with
    \code{predict(object, newdata, type = "response")}.}
}
\details{
  Observation \eqn{i}{i} has \eqn{y_i}{y_i} successes out of \eqn{n_i}{n_i} trials,
  the proportion \eqn{p_i = y_i / n_i}{p_i = y_i / n_i} (0 when \eqn{n_i = 0}{n_i = 0}) and the
  marginal fitted probability \eqn{\mu_i = }{mu_i =} \code{fitted(object)[i]}.
  As \code{glm} defines them for a response \code{cbind(y, n - y)}:
  \describe{
    \item{\code{"response"}}{\eqn{p_i - \mu_i}{p_i - mu_i};}
    \item{\code{"pearson"}}{\eqn{(p_i - \mu_i)\sqrt{n_i / (\mu_i(1-\mu_i))}}{(p_i - mu_i) sqrt(n_i / (mu_i (1 - mu_i)))};}
    \item{\code{"working"}}{\eqn{(p_i - \mu_i) / (\mu_i(1-\mu_i))}{(p_i - mu_i) / (mu_i (1 - mu_i))}, the
      difference on the logit scale;}
    \item{\code{"deviance"}}{the signed square root of
      \eqn{2 n_i (p_i \log(p_i/\mu_i) + (1-p_i)\log((1-p_i)/(1-\mu_i)))}{2 n_i (p_i log(p_i/mu_i) + (1 - p_i) log((1 - p_i)/(1 - mu_i)))}.}
  }
  With \code{conditional = TRUE}, \eqn{\mu_i}{mu_i} is instead the
  cluster-specific probability \code{predict(object, type = "response",
  re = TRUE)[i]}, the inverse logit of the conditional logit plus
  \eqn{\sigma_i E(b \mid y)}{sigma_i E(b | y)} of the cluster (see
  \code{\link{ranef.quibra}}), and the working residual is on that logit
  scale.

  They are the same whichever form the response took (0/1,
  \code{cbind(successes, failures)} or proportions with \code{weights});
  rows without trials have Pearson and deviance residuals 0. The
  observations of a cluster are correlated through its random intercept,
  so the residuals of a cluster are too, and the sum of squared deviance
  residuals is not the deviance of the fit.

  \code{weights} gives the prior weights, the numbers of trials
  \eqn{n_i}{n_i}, or the working weights \eqn{n_i\mu_i(1-\mu_i)}{n_i mu_i (1 - mu_i)}, as for a
  binomial \code{glm}.

  \code{deviance} is \eqn{-2}{-2} times \code{logLik(object)}, binomial
  coefficients included: the \emph{deviance} of the likelihood-ratio
  tables of \code{\link{anova.quibra}} and \code{\link{drop1.quibra}}, the
  measure that \code{glmer} fits report under that name in their summary
  and \code{anova} tables (\code{glmer} without the binomial coefficients
  and, for counts, relative to the saturated model). It is not the
  residual deviance of \code{glm}, measured from the saturated model.

  \code{df.residual} is \code{nobs(object)}, the rows with at least one
  trial, minus the number of parameters of both models. \code{family}
  is \code{binomial(link = "logit")}.

  Residuals and weights are padded with \code{NA} for the rows that
  \code{na.action = na.exclude} dropped.
}
\value{
  \code{residuals} and \code{weights}: numeric vectors named by the rows of
  the data; \code{deviance} and \code{df.residual}: numbers;
  \code{family}: an object of class \code{"family"}.
}
\seealso{\code{\link{quibra}}, \code{\link{quibra-methods}},
  \code{\link{predict.quibra}}, \code{\link{ranef.quibra}};
  \code{residuals.glm} for the definitions.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
summary(residuals(fit))
summary(resid(fit, type = "pearson"))
head(cbind(response = residuals(fit, "response"),
           working = residuals(fit, "working")))
## Pearson residuals averaged per patient: positive for patients with
## more symptom-free visits than the population average predicts.
head(tapply(residuals(fit, "pearson"), symptom_visits$patient, mean))
## At the patients' own random intercepts, smaller.
c(marginal = sum(residuals(fit)^2),
  conditional = sum(residuals(fit, conditional = TRUE)^2))
head(weights(fit, "working"))
c(deviance = deviance(fit), minus_2_logLik = -2 * c(logLik(fit)),
  df.residual = df.residual(fit))
family(fit)
}
\keyword{models}
